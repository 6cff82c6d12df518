// A scope guard that aborts a multipart upload unless it completed.
#pragma once

#include <chrono>
#include <string>

#include "s3client/client.h"

namespace s3client {

// Aborts the upload when the scope ends, unless the upload completed. An
// upload ended by a cancelled context is aborted under a context of its own,
// or it would stay behind holding its parts.
class abortUnlessDone {
 public:
  abortUnlessDone(Client& c, const Context& ctx, const std::string& bucket, const std::string& object,
                  const std::string& uploadID)
      : c_(c), ctx_(ctx), bucket_(bucket), object_(object), uploadID_(uploadID) {}
  ~abortUnlessDone() {
    if (done_) return;
    if (!ctx_.Done()) {
      (void)c_.abortMultipartUpload(ctx_, bucket_, object_, uploadID_);
      return;
    }
    auto [own, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
    (void)c_.abortMultipartUpload(own, bucket_, object_, uploadID_);
    cancel();
  }
  abortUnlessDone(const abortUnlessDone&) = delete;
  abortUnlessDone& operator=(const abortUnlessDone&) = delete;
  void Done() { done_ = true; }

 private:
  Client& c_;
  const Context& ctx_;
  const std::string& bucket_;
  const std::string& object_;
  const std::string& uploadID_;
  bool done_ = false;
};

}  // namespace s3client
