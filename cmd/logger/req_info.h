// The request information carried in a request's Context.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/base/context.h"

namespace vorerero::logger {

struct KeyVal {
  std::string Key;
  std::string Val;

  friend bool operator==(const KeyVal&, const KeyVal&) = default;
};

// Extra key/value pairs added while a request runs; a key may repeat and the
// list keeps the order of addition. Copying takes a snapshot.
// Thread safety: every member may be called from any thread.
class TagList {
 public:
  TagList() = default;
  TagList(std::vector<KeyVal> tags) : tags_(std::move(tags)) {}  // NOLINT(google-explicit-constructor)
  TagList(const TagList& o) : tags_(o.Get()) {}
  TagList& operator=(const TagList& o);

  void Append(KeyVal kv);
  // Appends only when no tag has the key.
  void Set(KeyVal kv);
  std::vector<KeyVal> Get() const;

 private:
  mutable std::shared_mutex mu_;  // guards tags_
  std::vector<KeyVal> tags_;
};

// One request's information. The text fields are filled before the record
// is shared and are read without a lock afterwards; only Tags changes.
struct ReqInfo {
  std::string RequestID;
  std::string RemoteHost;
  std::string UserAgent;
  std::string API;
  std::string BucketName;
  std::string ObjectName;  // or the listing prefix
  std::string DeploymentID;
  std::string Region;
  TagList Tags;

  ReqInfo& AppendTags(std::string key, std::string val) {
    Tags.Append({std::move(key), std::move(val)});
    return *this;
  }
  ReqInfo& SetTags(std::string key, std::string val) {
    Tags.Set({std::move(key), std::move(val)});
    return *this;
  }
  std::vector<KeyVal> GetTags() const { return Tags.Get(); }
};

// A child of ctx carrying info; every GetReqInfo on it (or on its children)
// sees the same record, tags included.
Context SetReqInfo(const Context& ctx, ReqInfo info);
// The record stored in ctx, or a new empty one that is stored nowhere (tags
// added to it are seen by no later reader). Never null.
std::shared_ptr<ReqInfo> GetReqInfo(const Context& ctx);
// The record stored in ctx, or nullptr.
std::shared_ptr<ReqInfo> FindReqInfo(const Context& ctx);

}  // namespace vorerero::logger
