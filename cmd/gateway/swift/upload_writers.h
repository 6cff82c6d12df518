// The part writes of multipart uploads running in this process. A
// completion or abort first closes its upload (no part begins after that),
// then waits here for the writes that began before: a segment written after
// the completion listed the upload's segments would change the completed
// object, whose manifest serves whatever lies under its prefix.
//
// Thread safety: safe for concurrent use; one registry serves the process,
// so layers rebuilt for a new token see the writes of their predecessors.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace vorerero::cmd::swift {

class UploadWriters {
 public:
  static UploadWriters& Process();

  // Counts one write of an upload while it lives.
  class Scope {
   public:
    Scope(UploadWriters& w, std::string key);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    UploadWriters& w_;
    std::string key_;
  };

  // key: names the upload (segments container and upload id).
  [[nodiscard]] Scope Enter(std::string key) { return Scope(*this, std::move(key)); }

  // Returns once no write of key runs, or with ctx's error when it ends first.
  Error WaitIdle(const Context& ctx, const std::string& key);

 private:
  std::mutex mu_;  // guards running_
  std::condition_variable idle_;
  std::map<std::string, int> running_;
};

}  // namespace vorerero::cmd::swift
