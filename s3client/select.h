// SelectResults: the records of a running select, read as a stream while a
// reader task decodes the reply's event stream into a synchronous pipe.
//
// Thread safety: Read and Close from the caller's thread; Stats and
// Progress from any thread (published under a lock).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "pkg/base/io.h"
#include "s3client/pkg/http/request.h"
#include "s3client/select_options.h"
#include "s3client/select_stream.h"

namespace s3client {

class SelectResults final : public vorerero::io::ReadCloser {
 public:
  ~SelectResults() override { (void)Close(); }
  SelectResults(const SelectResults&) = delete;
  SelectResults& operator=(const SelectResults&) = delete;

  // The records; 0 at the "End" event. A stream that fails or ends early
  // gives its error (io::ErrUnexpectedEOF for a cut reply); after Close,
  // io::ErrClosedPipe.
  vorerero::Result<size_t> Read(std::span<char> buf) override;
  // The last counters received; zero before any.
  StatsMessage Stats() const;
  ProgressMessage Progress() const;
  // Stops the transfer (cancel), waits for the reader task and drops the
  // connection (it is not reused). Safe to call more than once.
  vorerero::Error Close() override;

 private:
  friend vorerero::Result<std::unique_ptr<SelectResults>> NewSelectResults(http::Response resp,
                                                                           const std::string& bucketName,
                                                                           std::function<void()> cancel);
  SelectResults(http::Response resp, std::function<void()> cancel);
  void start(std::unique_ptr<vorerero::io::PipeWriter> writer);

  http::Response resp_;
  std::function<void()> cancel_;
  std::unique_ptr<vorerero::io::PipeReader> pipeReader_;
  mutable std::mutex mu_;  // guards stats_, progress_
  StatsMessage stats_;
  ProgressMessage progress_;
  std::thread task_;
  bool closed_ = false;
};

// A 200 reply starts the reader task at once; any other status is the
// reply's error (for the bucket: a bare 404 reads "NoSuchBucket"). cancel
// ends the reply's transfer.
vorerero::Result<std::unique_ptr<SelectResults>> NewSelectResults(http::Response resp, const std::string& bucketName,
                                                                  std::function<void()> cancel);

}  // namespace s3client
