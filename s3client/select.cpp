/*
 * Posts a select request and turns its reply into a stream that the caller reads while it arrives.
 * SelectObjectContent sends the query under a cancellable context, and NewSelectResults wraps a
 * 200 reply and starts a task that decodes its events into a pipe. Read drains that pipe, so a
 * slow caller holds the decoder back, while the latest counters sit in fields shared under a
 * mutex. Close stops and joins the task before the reply is released.
 */
#include "s3client/select.h"

#include "s3client/client.h"
#include "s3client/pkg/s3utils/utils.h"
#include "s3client/utils.h"

namespace s3client {

namespace io = vorerero::io;
using vorerero::Result;
using vorerero::Unexpected;

SelectResults::SelectResults(http::Response resp, std::function<void()> cancel)
    : resp_(std::move(resp)), cancel_(std::move(cancel)) {}

// The task keeps this and reads resp_.Body, so the object must stay in place until Close has
// joined it. Its last step hands the decoder's result to the pipe, which is how Read learns of a
// failure.
void SelectResults::start(std::unique_ptr<io::PipeWriter> writer) {
  task_ = std::thread([this, w = std::move(writer)] {
    selectStreamSink sink{.records = w.get(),
                          .onStats =
                              [this](const StatsMessage& m) {
                                std::lock_guard lock(mu_);
                                stats_ = m;
                              },
                          .onProgress =
                              [this](const ProgressMessage& m) {
                                std::lock_guard lock(mu_);
                                progress_ = m;
                              }};
    (void)w->CloseWithError(decodeSelectStream(*resp_.Body, sink));
  });
}

Result<size_t> SelectResults::Read(std::span<char> buf) { return pipeReader_->Read(buf); }

StatsMessage SelectResults::Stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

ProgressMessage SelectResults::Progress() const {
  std::lock_guard lock(mu_);
  return progress_;
}

vorerero::Error SelectResults::Close() {
  // Makes the destructor's call do nothing after an explicit Close.
  if (closed_) return {};
  closed_ = true;
  // The task may be blocked writing the pipe or reading the reply: both
  // are woken, and only then is the reply closed.
  (void)pipeReader_->Close();
  if (cancel_) cancel_();
  if (task_.joinable()) task_.join();
  (void)resp_.Body->Close();
  return {};
}

Result<std::unique_ptr<SelectResults>> NewSelectResults(http::Response resp, const std::string& bucketName,
                                                        std::function<void()> cancel) {
  if (resp.StatusCode != 200) {
    // The error is built from the reply, so this must come before closeResponse. No SelectResults
    // takes over cancel on this path, so it is called here.
    ErrorResponse err = httpRespToErrorResponse(&resp, bucketName, "");
    closeResponse(&resp);
    if (cancel) cancel();
    return Unexpected(std::move(err));
  }
  std::unique_ptr<SelectResults> results(new SelectResults(std::move(resp), std::move(cancel)));
  io::PipeEnds pipe = io::NewPipe();
  results->pipeReader_ = std::move(pipe.reader);
  results->start(std::move(pipe.writer));
  return results;
}

Result<std::unique_ptr<SelectResults>> Client::SelectObjectContent(const Context& ctx, const std::string& bucket,
                                                                   const std::string& object,
                                                                   const SelectObjectOptions& opts) {
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidBucketName(bucket));
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidObjectName(object));
  const std::string body = opts.MarshalXML();
  io::StringReader reader(body);
  requestMetadata m;
  m.BucketName = bucket;
  m.ObjectName = object;
  m.QueryValues["select"] = {""};
  m.QueryValues["select-type"] = {"2"};
  m.CustomHeader = opts.Header();
  m.ContentBody = &reader;
  m.ContentLength = static_cast<int64_t>(body.size());
  m.ContentMD5Base64 = sumMD5Base64(body);
  m.ContentSHA256Hex = sum256Hex(body);
  // The transfer outlives this call: its own context lets Close end it.
  auto [selectCtx, cancel] = Context::WithCancel(ctx);
  auto resp = executeMethod(selectCtx, "POST", m);
  if (!resp) {
    // Nobody else holds cancel yet. After a reply it moves to NewSelectResults, which calls it for
    // a bad status or keeps it for Close.
    cancel();
    return Unexpected(resp.error());
  }
  return NewSelectResults(std::move(*resp), bucket, std::move(cancel));
}

}  // namespace s3client
