// Object browsing: ListObjects, ListObjectVersions, RemoveObject.
#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "cmd/errors/error_type.h"
#include "cmd/errors/object_api_errors.h"
#include "cmd/errors/storage_errors.h"
#include "cmd/middleware_layer.h"
#include "cmd/web_context.h"
#include "cmd/webrpc/answers.h"
#include "cmd/webrpc/checks.h"
#include "cmd/webrpc/json_time.h"
#include "cmd/webrpc/ui_version.h"
#include "cmd/webrpc/web_handlers.h"
#include "pkg/objectregistry/errors.h"

namespace vorerero::cmd::webrpc {

namespace {

constexpr int64_t kPageSize = 100;
constexpr int64_t kWalkPageSize = 1000;

policy::condition::ConditionValues listingConditions(const std::string& prefix) {
  return {{"max-keys", {std::to_string(kPageSize)}}, {"prefix", {prefix}}, {"delimiter", {"/"}}};
}

// The folder's own marker object is not one of its entries.
bool isFolderMarker(const std::string& name, const std::string& prefix) {
  return name == prefix && prefix.ends_with('/');
}

bool isNotFound(const Error& err) {
  return errors::As<ObjectNotFound>(err) != nullptr || errors::Is(err, objectregistry::ErrObjectNotFound) ||
         errors::Is(err, objectregistry::ErrObjectVersionNotFound);
}

// One object to delete, found by name or by a folder walk, with the
// version that was checked: one written over it after that is left alone.
struct deletion {
  std::string name;
  std::string versionID;
  objectregistry::WriteCondition checked;
};

}  // namespace

Reply vorereroWebHandlers::ListObjects(Call& c, const ListObjectsArgs& a) const {
  Context ctx = newWebContext(c.r, c.w, "WebListObjects", a.BucketName, "", a.Prefix);
  if (Error err = isS3ActionAllowed(ctx, c.r, "s3:ListBucket", a.BucketName, "", listingConditions(a.Prefix))) {
    return std::unexpected(fromError(err));
  }
  auto vb = bridge_->GetBucket(ctx, a.BucketName);
  if (!vb) return std::unexpected(fromError(vb.error(), {a.BucketName}));
  auto layer = registryLayer();
  if (!layer) return std::unexpected(fromError(layer.error(), {a.BucketName}));
  auto page = (*layer)->ListObjects(ctx, *vb, a.Prefix, a.Marker, "/", kPageSize);
  if (!page) return std::unexpected(fromError(page.error(), {a.BucketName}));
  auto backendsOf = [](const std::map<std::string, std::vector<std::string>>& m, const std::string& name) {
    auto it = m.find(name);
    return it == m.end() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(it->second);
  };
  nlohmann::ordered_json objects = nlohmann::ordered_json::array();
  for (const std::string& p : page->Prefixes) {
    objects.push_back({{"name", p}, {"backendIDs", backendsOf(page->PrefixBackends, p)}});
  }
  for (const ObjectInfo& o : page->Objects) {
    if (isFolderMarker(o.Name, a.Prefix)) continue;
    objects.push_back({{"name", o.Name},
                       {"lastModified", rfc3339(o.ModTime)},
                       {"size", o.Size},
                       {"contentType", o.ContentType},
                       {"backendIDs", backendsOf(page->ObjectBackends, o.Name)}});
  }
  return nlohmann::ordered_json{
      {"objects", std::move(objects)},    {"marker", a.Marker}, {"nextmarker", page->NextMarker},
      {"istruncated", page->IsTruncated}, {"writable", true},   {"uiVersion", uiVersion()}};
}

Reply vorereroWebHandlers::ListObjectVersions(Call& c, const ListObjectVersionsArgs& a) const {
  Context ctx = newContext(c.r, c.w, "WebListObjectVersions");
  if (Error err = isS3ActionAllowed(ctx, c.r, "s3:ListBucketVersions", a.BucketName, "", listingConditions(a.Prefix))) {
    return std::unexpected(fromError(err));
  }
  auto vb = bridge_->GetBucket(ctx, a.BucketName);
  if (!vb) return std::unexpected(fromError(vb.error(), {a.BucketName}));
  auto layer = registryLayer();
  if (!layer) return std::unexpected(fromError(layer.error(), {a.BucketName}));
  auto page = (*layer)->ListObjectVersions(ctx, *vb, a.Prefix, a.KeyMarker, a.VersionIDMarker, "/", kPageSize);
  if (!page) return std::unexpected(fromError(page.error(), {a.BucketName}));
  nlohmann::ordered_json objects = nlohmann::ordered_json::array();
  for (const std::string& p : page->Prefixes) objects.push_back({{"name", p}});
  for (const ObjectInfo& o : page->Objects) {
    if (isFolderMarker(o.Name, a.Prefix)) continue;
    objects.push_back({{"name", o.Name},
                       {"lastModified", rfc3339(o.ModTime)},
                       {"size", o.Size},
                       {"contentType", o.ContentType},
                       {"versionID", o.VersionID.empty() ? "null" : o.VersionID},
                       {"isDeleteMarker", o.IsDeleteMarker},
                       {"isLatest", o.IsLatest}});
  }
  return nlohmann::ordered_json{{"objects", std::move(objects)},
                                {"marker", a.KeyMarker},
                                {"versionidmarker", a.VersionIDMarker},
                                {"nextmarker", page->NextKeyMarker},
                                {"nextversionidmarker", page->NextVersionIDMarker},
                                {"istruncated", page->IsTruncated},
                                {"writable", true},
                                {"uiVersion", uiVersion()}};
}

// Every object is checked before any is deleted: the named entries, then
// each object a folder walk finds, so that one refusal deletes nothing and
// the caller's policy holds for each object under a folder. Each deletion
// names the version found then (a walk's entry, or a named key's look-up):
// objects written after that, new keys or a key written over, are not
// deleted (the second stops the call with PreconditionFailed); one that
// vanishes before its deletion is skipped.
Reply vorereroWebHandlers::RemoveObject(Call& c, const RemoveObjectArgs& a) const {
  Context ctx = newContext(c.r, c.w, "WebRemoveObject");
  auto caller = authenticateWebCaller(ctx, c.r);
  if (!caller) return std::unexpected(fromError(caller.error()));
  // An entry with a version id removes that version for good whatever
  // versionDelete says, so it needs the version right, as the S3 delete does.
  auto allowed = [&](const std::string& name, const std::string& versionID) {
    policy::condition::ConditionValues cond;
    if (!versionID.empty()) cond["versionid"] = {versionID};
    const bool version = a.VersionDelete || !versionID.empty();
    return callerMay(ctx, *caller, version ? "s3:DeleteObjectVersion" : "s3:DeleteObject", a.BucketName, name, cond);
  };
  for (const WebObjectVersion& o : a.Objects) {
    if (Error err = allowed(o.Name, o.VersionID)) return std::unexpected(fromError(err));
  }
  if (a.BucketName.empty() || a.Objects.empty()) return std::unexpected(fromError(errBadArguments));
  auto vb = bridge_->GetBucket(ctx, a.BucketName);
  if (!vb) return std::unexpected(fromError(vb.error(), {a.BucketName}));
  auto layer = registryLayer();
  if (!layer) return std::unexpected(fromError(layer.error(), {a.BucketName, ""}));
  MiddlewareLayer& objects = **layer;

  // The whole set first, each object checked as it is found.
  std::vector<deletion> todo;
  auto walk = [&](const std::string& prefix) -> Error {
    std::string marker, versionMarker;
    while (true) {
      std::vector<deletion> page;
      bool truncated = false;
      if (a.VersionDelete) {
        VORERERO_TRY(auto p, objects.ListObjectVersions(ctx, *vb, prefix, marker, versionMarker, "", kWalkPageSize));
        for (const ObjectInfo& o : p.Objects) {
          page.push_back({o.Name, o.VersionID.empty() ? "null" : o.VersionID, stillHolds(o)});
        }
        truncated = p.IsTruncated;
        versionMarker = p.NextVersionIDMarker;
      } else {
        VORERERO_TRY(auto p, objects.ListObjects(ctx, *vb, prefix, marker, "", kWalkPageSize));
        // Deleted as a plain delete asks (a delete marker in a versioned
        // bucket): the caller was checked for s3:DeleteObject, not for
        // removing the version the listing names.
        for (const ObjectInfo& o : p.Objects) page.push_back({o.Name, "", stillHolds(o)});
        truncated = p.IsTruncated;
      }
      for (const deletion& d : page) {
        VORERERO_RETURN_IF_ERROR(allowed(d.name, a.VersionDelete ? d.versionID : ""));
      }
      if (!page.empty()) marker = page.back().name;
      todo.insert(todo.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
      if (!truncated || page.empty()) return {};
    }
  };
  // A named key as it is now; nothing when there is no object to delete.
  auto named = [&](const WebObjectVersion& o) -> Error {
    ObjectOptions opts;
    opts.VersionID = o.VersionID;
    auto found = objects.GetObjectInfo(ctx, *vb, o.Name, opts);
    if (!found) return isNotFound(found.error()) ? Error{} : found.error();
    if (found->IsDeleteMarker && o.VersionID.empty()) return {};
    todo.push_back({o.Name, o.VersionID, stillHolds(*found)});
    return {};
  };
  // Each folder is walked once, and not at all under another one named:
  // the same folder (or the whole bucket) named again and again would
  // otherwise list and hold its objects once per naming.
  std::vector<std::string> folders;
  for (const WebObjectVersion& o : a.Objects) {
    if (o.Name.empty() || o.Name.ends_with('/')) folders.push_back(o.Name);
  }
  std::sort(folders.begin(), folders.end());
  std::vector<std::string> walked;
  for (std::string& f : folders) {
    // Sorted, the folders under a folder follow it.
    if (walked.empty() || !f.starts_with(walked.back())) walked.push_back(std::move(f));
  }
  auto failed = [&](const Error& err) {
    if (errors::AsOwn<APIError>(err)) return fromError(err);
    return fromError(err, {a.BucketName, ""});
  };
  for (const std::string& f : walked) {
    if (Error err = walk(f)) return std::unexpected(failed(err));
  }
  // A key (or version) named again and again is looked up once.
  std::set<std::pair<std::string, std::string>> looked;
  for (const WebObjectVersion& o : a.Objects) {
    if (o.Name.empty() || o.Name.ends_with('/') || !looked.emplace(o.Name, o.VersionID).second) continue;
    if (Error err = named(o)) return std::unexpected(failed(err));
  }
  // An object both named and walked is deleted once.
  std::set<std::pair<std::string, std::string>> deleted;
  for (const deletion& d : todo) {
    if (!deleted.emplace(d.name, d.versionID).second) continue;
    ObjectOptions opts;
    opts.VersionID = d.versionID;
    opts.Condition = d.checked;
    auto done = objects.DeleteObject(ctx, *vb, d.name, opts);
    if (!done && !isNotFound(done.error())) return std::unexpected(fromError(done.error(), {a.BucketName, ""}));
  }
  return nlohmann::ordered_json{{"uiVersion", uiVersion()}};
}

}  // namespace vorerero::cmd::webrpc
