// Object download: one GET (getObject, GetObjectWithRange) and the
// seekable reader of GetObject.
//
// The reader's "task" (the owner of the open reply, the remembered ETag and
// its copy of the options) answers one request at a time under the
// reader's mutex, on the caller's thread: requests and answers strictly
// alternate, so a thread per reader would add nothing but a hand-off.
#include <fmt/format.h>

#include <charconv>
#include <mutex>

#include "s3client/client.h"
#include "s3client/operation_helpers.h"
#include "s3client/pkg/s3utils/utils.h"
#include "s3client/utils.h"

namespace s3client {

namespace {

using vorerero::Unexpected;
namespace errors = vorerero::errors;
namespace io = vorerero::io;

// One shared value: the task returns it for requests after end(), and the reader keeps it as its
// sticky error after Close.
const Error& errObjectClosed() {
  static const Error e = errors::New("Object is already closed. Bad file descriptor.");
  return e;
}

// One question from objectReader to objectTask. The flags choose the branch in answer(): a first
// read opens a GET, a first request that isn't a read or one that sets settingObjectInfo does a
// stat, and anything else reads from the open reply or a new one.
struct getRequest {
  std::span<char> Buffer;
  int64_t Offset = 0;
  bool DidOffsetChange = false;
  bool beenRead = false;
  bool isReadAt = false;
  bool isReadOp = false;
  bool isFirstReq = false;
  bool settingObjectInfo = false;
};

// Size and Err can both be set. With a buffer of 100 and 40 bytes left, Size is 40 and Err is
// ErrEOF, so the bytes must be used before the error is looked at.
struct getResponse {
  size_t Size = 0;
  Error Err;
  bool didRead = false;
  ObjectInfo objectInfo;
};

// The request side of a reader: the open reply and what it remembers.
class objectTask {
 public:
  objectTask(Client client, Context ctx, std::string bucket, std::string object, GetObjectOptions opts, bool snowball)
      : client_(std::move(client)),
        ctx_(std::move(ctx)),
        bucket_(std::move(bucket)),
        object_(std::move(object)),
        opts_(std::move(opts)),
        snowball_(snowball) {}
  ~objectTask() { end(); }

  getResponse answer(const getRequest& req) {
    if (ended_) return {.Err = errObjectClosed()};
    if (req.isFirstReq && req.isReadOp) {
      // The result is ignored on purpose of the flow: a first read at offset 0 sets no range, and
      // a Range the caller put in the options stays in force.
      setRange(req);
      if (Error err = open()) return fail(err);
      return fill(req.Buffer);
    }
    if (req.isFirstReq || req.settingObjectInfo) {
      // Without the Range header the stat describes the whole object. An open reply is left alone,
      // so reading can go on from it afterwards.
      opts_.Del("Range");
      if (!req.isFirstReq) matchETag();
      auto info = client_.statObject(ctx_, bucket_, object_, opts_);
      if (!info) return fail(info.error());
      // The first stat fixes the ETag that later requests must match. A later one was itself sent
      // with that ETag and leaves it unchanged.
      if (req.isFirstReq) {
        etag_ = info->ETag;
        latest_ = *info;
      }
      return {.objectInfo = *info};
    }
    // A new GET is needed after a move, and also when only a stat has been made so far, because
    // then no reply is open. Otherwise the bytes continue from the current reply.
    if (req.DidOffsetChange || !req.beenRead) {
      matchETag();
      closeBody();
      // An offset of 0 needs no range, but opts_ may still hold one from an earlier request. Left
      // in place, it would make the reply start at the old position.
      if (!setRange(req)) opts_.Del("Range");
      if (Error err = open()) return fail(err);
    }
    return fill(req.Buffer);
  }

  // Closes the open reply; later requests are refused.
  void end() {
    closeBody();
    ended_ = true;
  }

 private:
  // True when a range of the request's own was set.
  bool setRange(const getRequest& req) {
    // SetRange takes an inclusive end: offset 100 with a buffer of 50 asks for bytes 100 to 149. A
    // plain read from offset 100 passes 0 as the end and so asks for everything from there on.
    if (req.isReadAt) {
      return !opts_.SetRange(req.Offset, req.Offset + static_cast<int64_t>(req.Buffer.size()) - 1);
    }
    if (req.Offset > 0) return !opts_.SetRange(req.Offset, 0);
    return false;
  }
  // Later requests ask for the object first seen, unless the provider
  // (a snowball device) cannot answer If-Match.
  void matchETag() {
    if (!etag_.empty() && !snowball_) (void)opts_.SetMatchETag(etag_);  // cannot fail: not empty
  }
  Error open() {
    VORERERO_TRY(auto reply, client_.getObject(ctx_, bucket_, object_, opts_));
    // Only the first ETag seen is kept, so every later request is tied to the same version of the
    // object.
    if (etag_.empty()) etag_ = reply.Info.ETag;
    closeBody();
    body_ = std::move(reply.Body);
    latest_ = std::move(reply.Info);
    return {};
  }
  getResponse fill(std::span<char> buf) {
    if (!body_) return {.Err = ErrEOF, .didRead = true, .objectInfo = latest_};
    auto [n, err] = readFull(*body_, buf);
    // A partly filled buffer just means that the reply ended, so it is reported as a normal end
    // together with its n bytes.
    if (n > 0 && err == io::ErrUnexpectedEOF) err = ErrEOF;
    return {.Size = n, .Err = err, .didRead = true, .objectInfo = latest_};
  }
  // A failure ends the task for good: the reply is closed and later requests get errObjectClosed.
  // The reader keeps the original error in prevErr_ and goes on returning that one.
  getResponse fail(Error err) {
    end();
    return {.Err = std::move(err)};
  }
  void closeBody() {
    if (body_) (void)body_->Close();  // an abandoned reply: nothing to report
    body_.reset();
  }

  Client client_;
  Context ctx_;
  std::string bucket_;
  std::string object_;
  GetObjectOptions opts_;
  bool snowball_;
  std::unique_ptr<io::ReadCloser> body_;
  ObjectInfo latest_;
  std::string etag_;
  bool ended_ = false;
};

// Keeps the position, the sticky error and the object's info, while objectTask owns the network
// side. Every public method locks mutex_ and, if it needs the server, makes one call to exchange.
class objectReader final : public Object {
 public:
  explicit objectReader(std::unique_ptr<objectTask> task) : task_(std::move(task)) {}

  Result<size_t> Read(std::span<char> buf) override {
    std::lock_guard lock(mutex_);
    if (prevErr_ || isClosed_) return endOrError(0, prevErr_);
    // At the known end (a seek may go exactly there) nothing is left to ask
    // for: a GET ranged from there is refused and would end the reader.
    if (objectInfoSet_ && objectInfo_.Size >= 0 && currOffset_ >= objectInfo_.Size) {
      prevErr_ = ErrEOF;
      return size_t{0};
    }
    getResponse resp = exchange({.Buffer = buf,
                                 .Offset = currOffset_,
                                 .DidOffsetChange = seekData_,
                                 .beenRead = beenRead_,
                                 .isReadOp = true,
                                 .isFirstReq = !isStarted_});
    if (resp.Err && resp.Err != ErrEOF) {
      prevErr_ = resp.Err;
      return endOrError(resp.Size, resp.Err);
    }
    currOffset_ += static_cast<int64_t>(resp.Size);
    // Reaching the size is remembered now but the bytes are returned as usual; the next Read gives
    // 0 without a request.
    if (objectInfo_.Size >= 0 && currOffset_ >= objectInfo_.Size) prevErr_ = ErrEOF;
    return resp.Size;
  }

  Result<size_t> ReadAt(std::span<char> buf, int64_t offset) override {
    std::lock_guard lock(mutex_);
    // An earlier end of stream doesn't stop a ReadAt, as it names its own offset. Real failures
    // and a closed reader do.
    if ((prevErr_ && prevErr_ != ErrEOF) || isClosed_) return endOrError(0, prevErr_);
    currOffset_ = offset;
    if (offset < 0 || (objectInfoSet_ && objectInfo_.Size >= 0 && offset >= objectInfo_.Size)) return size_t{0};
    getResponse resp = exchange({.Buffer = buf,
                                 .Offset = offset,
                                 .DidOffsetChange = true,
                                 .beenRead = beenRead_,
                                 .isReadAt = true,
                                 .isReadOp = true,
                                 .isFirstReq = !isStarted_});
    if (resp.Err && resp.Err != ErrEOF) {
      prevErr_ = resp.Err;
      return endOrError(resp.Size, resp.Err);
    }
    currOffset_ += static_cast<int64_t>(resp.Size);
    // After nothing but ReadAt calls the size isn't known yet, hence the extra test of
    // objectInfoSet_.
    if (objectInfoSet_ && objectInfo_.Size >= 0 && currOffset_ >= objectInfo_.Size) prevErr_ = ErrEOF;
    return resp.Size;
  }

  Result<int64_t> Seek(int64_t offset, int whence) override {
    std::lock_guard lock(mutex_);
    if (prevErr_ && prevErr_ != ErrEOF) return Unexpected(prevErr_);
    // Only whence 2, counted from the end, accepts a negative offset.
    if (offset < 0 && whence != 2) {
      return Unexpected(errInvalidArgument(fmt::format("Negative position not allowed for {}", whence)));
    }
    // The limits below need the object's size, so a stat is made first if no info has been stored.
    if (!isStarted_ || !objectInfoSet_) {
      getResponse resp = exchange({.Offset = offset, .isFirstReq = true});
      if (resp.Err) {
        prevErr_ = resp.Err;
        return Unexpected(resp.Err);
      }
    }
    const int64_t size = objectInfo_.Size;
    int64_t next = 0;
    switch (whence) {
      case 0:
        // The end itself is a valid position: with size 1000, offset 1000 is accepted and the next
        // Read returns 0, while 1001 is refused. The refusals in this switch leave position and
        // state unchanged.
        if (size >= 0 && offset > size) return Unexpected(ErrEOF);
        next = offset;
        break;
      case 1:
        if (size >= 0 && currOffset_ + offset > size) return Unexpected(ErrEOF);
        next = currOffset_ + offset;
        break;
      case 2:
        if (size < 0)
          return Unexpected(errInvalidArgument("Whence END is not supported when the object size is unknown"));
        if (offset > 0) return Unexpected(ErrEOF);
        // With size 1000, an offset of -100 gives 900 and 0 gives 1000; -1001 would give -1 and is
        // refused.
        next = size + offset;
        if (next < 0) {
          return Unexpected(errInvalidArgument(fmt::format("Seeking at negative offset not allowed for {}", whence)));
        }
        break;
      default:
        return Unexpected(errInvalidArgument(fmt::format("Invalid whence {}", whence)));
    }
    currOffset_ = next;
    // Moving away from the end makes the reader usable again. Other errors were returned at the
    // top and stay.
    if (prevErr_ == ErrEOF) prevErr_ = {};
    // Must come after the exchange above, which resets the flag; otherwise the next Read would go
    // on from the old reply.
    seekData_ = true;
    return next;
  }

  Result<ObjectInfo> Stat() override {
    std::lock_guard lock(mutex_);
    if ((prevErr_ && prevErr_ != ErrEOF) || isClosed_) return Unexpected(prevErr_);
    if (!isStarted_ || !objectInfoSet_) {
      // When the first operation was a ReadAt, the reader has started but has no info. Then only
      // settingObjectInfo is set, and the stat is made against the remembered ETag.
      getResponse resp = exchange({.isFirstReq = !isStarted_, .settingObjectInfo = !objectInfoSet_});
      if (resp.Err) {
        prevErr_ = resp.Err;
        return Unexpected(resp.Err);
      }
    }
    return objectInfo_;
  }

  Error Close() override {
    std::lock_guard lock(mutex_);
    // The first Close returns no error; any further one returns errObjectClosed.
    if (isClosed_) return prevErr_;
    task_->end();
    prevErr_ = errObjectClosed();
    isClosed_ = true;
    return {};
  }

 private:
  // EOF reads as the end of the stream (0 bytes); bytes read before a
  // failure are returned first, the failure (sticky) on the next call.
  static Result<size_t> endOrError(size_t n, const Error& err) {
    if (n > 0 || !err || err == ErrEOF) return n;
    return Unexpected(err);
  }

  getResponse exchange(const getRequest& req) {
    getResponse resp = task_->answer(req);
    // After an error, the end of stream included, none of the state below is updated.
    if (resp.Err) return resp;
    isStarted_ = true;
    // A ReadAt reply carries the size of its range, not of the object. Storing it would make a
    // 50-byte range look like the end of the object.
    if (!objectInfoSet_ && !req.isReadAt) {
      objectInfo_ = resp.objectInfo;
      objectInfoSet_ = true;
    }
    if (!beenRead_) beenRead_ = resp.didRead;
    seekData_ = false;
    return resp;
  }

  std::mutex mutex_;  // serialises all operations; guards everything below
  std::unique_ptr<objectTask> task_;
  int64_t currOffset_ = 0;
  ObjectInfo objectInfo_;
  bool seekData_ = false;
  bool isClosed_ = false;
  bool isStarted_ = false;
  Error prevErr_;
  bool beenRead_ = false;
  bool objectInfoSet_ = false;
};

// The whole object's size from a Content-Range value ("bytes 0-99/1000"):
// the total, nullopt for "*" (unknown), or the reply's own size when the
// value names no total.
Result<std::optional<int64_t>> totalFromContentRange(std::string_view value, int64_t replySize) {
  size_t slash = value.find('/');
  if (slash == std::string_view::npos) return std::optional<int64_t>(replySize);
  std::string_view total = value.substr(slash + 1);
  // Anything after a second slash is dropped: "bytes 0-9/10/20" gives 10.
  if (size_t more = total.find('/'); more != std::string_view::npos) total = total.substr(0, more);
  if (total == "*") return std::optional<int64_t>();
  int64_t n = 0;
  auto [end, ec] = std::from_chars(total.data(), total.data() + total.size(), n);
  // The whole text must be a number: an empty total, "1000x" or a value beyond 64 bits is an error
  // and not a guess.
  if (total.empty() || ec != std::errc() || end != total.data() + total.size()) {
    return Unexpected(errors::Errorf("strconv.ParseInt: parsing \"{}\": invalid syntax", total));
  }
  return std::optional<int64_t>(n);
}

}  // namespace

Result<ObjectReply> Client::getObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                      const GetObjectOptions& opts) {
  VORERERO_RETURN_IF_ERROR(s3utils::checkBucketNameCommon(bucket, false));
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidObjectName(object));
  requestMetadata m;
  m.BucketName = bucket;
  m.ObjectName = object;
  if (!opts.VersionID.empty()) m.QueryValues["versionId"] = {opts.VersionID};
  m.CustomHeader = opts.Header();
  m.ContentSHA256Hex = emptySHA256Hex();
  VORERERO_TRY(http::Response resp, executeMethod(ctx, "GET", m));
  // For each failure once a reply exists, so that its body is closed before the error is returned.
  auto fail = [&](Error err) -> Result<ObjectReply> {
    closeResponse(&resp);
    return Unexpected(std::move(err));
  };
  // The argument is evaluated before fail runs, so the error body is read first and closed
  // afterwards.
  if (resp.StatusCode != 200 && resp.StatusCode != 206) return fail(httpRespToErrorResponse(&resp, bucket, object));
  auto info = ToObjectInfo(bucket, object, resp.Headers);
  if (!info) return fail(info.error());
  std::string contentRange = http::HeaderGet(resp.Headers, "Content-Range");
  if (contentRange.empty()) {
    // Without a Content-Range the reply counts as the whole object. For "bytes 0-99/1000", Size is
    // the reply's own and TotalSize becomes 1000.
    info->TotalSize = info->Size;
  } else {
    auto total = totalFromContentRange(contentRange, info->Size);
    if (!total) return fail(total.error());
    if (*total) {
      info->TotalSize = **total;
    } else {
      // The total was given as "*", so a second request asks for the size while the GET reply is
      // still open; if it fails, that reply is closed too.
      auto whole = StatObject(ctx, bucket, object, GetObjectOptions{});
      if (!whole) return fail(whole.error());
      info->TotalSize = whole->Size;
    }
  }
  // The open body passes to the caller, who has to close it.
  return ObjectReply{.Body = std::move(resp.Body),
                     .Info = std::move(*info),
                     .Header = std::move(resp.Headers),
                     .StatusCode = resp.StatusCode};
}

Result<ObjectReply> Client::GetObjectWithRange(const std::string& bucket, const std::string& object,
                                               const GetObjectOptions& opts) {
  // Uses the background context, so the caller can't cancel this request. The range is whatever
  // opts already holds.
  return getObject(Context::Background(), bucket, object, opts);
}

// Checks only the names and builds the reader; the GET or stat is sent by the first operation that
// needs one. A missing object therefore shows up there and not here. The task gets its own copy of
// the options, which it changes between requests.
Result<std::unique_ptr<Object>> Client::GetObject(const Context& ctx, const std::string& bucket,
                                                  const std::string& object, const GetObjectOptions& opts) {
  VORERERO_RETURN_IF_ERROR(s3utils::checkBucketNameCommon(bucket, false));
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidObjectName(object));
  auto [location, found] = bucketLocCache_->Get(bucket);
  // Relies on the cached location alone: a bucket not in the cache is treated as an ordinary one,
  // with ETag matching on.
  const bool snowball = found && location == "snowball";
  return std::unique_ptr<Object>(
      std::make_unique<objectReader>(std::make_unique<objectTask>(taskCopy(), ctx, bucket, object, opts, snowball)));
}

}  // namespace s3client
