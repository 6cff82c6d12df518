// The virtual-bucket endpoints: list, show, switch encryption, retire, and
// list a bucket's objects as the object registry knows them.
#include <algorithm>

#include "cmd/bridge/admin/api_reply.h"
#include "cmd/bridge/admin/handlers.h"
#include "cmd/bridge/admin/request_body.h"
#include "cmd/errors/api_error_mapping.h"
#include "cmd/errors/api_error_response.h"
#include "cmd/list_args.h"
#include "cmd/logger/logger.h"
#include "cmd/web_context.h"
#include "pkg/conf/errors.h"
#include "pkg/conf/json.h"
#include "pkg/conf/types.h"

namespace vorerero::bridge::admin {

namespace {

// A page never holds more, whatever max-keys asks: the reply is built in
// memory.
constexpr int64_t kMaxObjectPage = 1000;

// "<region>:<bucket>,<bucket>" per unrestricted region, in the order the
// regions first occur; null when there is none.
nlohmann::ordered_json generateUpstreamList(const conf::VirtualBucket& vb) {
  // A vector searched linearly, not a map, so that regions keep the order in which they first
  // occur. With photos-1 in east and photos-2 and photos-3 in rep, the result is "east:photos-1"
  // and "rep:photos-2,photos-3".
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  for (const auto& ub : vb.UpstreamBuckets) {
    // Buckets in a restricted region stay out of the reply. A null entry, or one without its
    // region loaded, is passed over because the lines below dereference both.
    if (!ub || !ub->VirtualRegion || ub->VirtualRegion->Restricted) continue;
    const std::string& region = ub->VirtualRegion->Name;
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == region; });
    // insert may move the groups to new storage, so the iterator it returns replaces the old one
    // before the name is added.
    if (it == groups.end()) it = groups.insert(groups.end(), {region, {}});
    it->second.push_back(ub->Name);
  }
  // Starts as JSON null, which push_back turns into an array with the first entry; a bucket whose
  // upstreams are all filtered out therefore shows null, not [].
  nlohmann::ordered_json list = nullptr;
  for (const auto& [region, names] : groups) {
    std::string entry = region + ":";
    for (size_t i = 0; i < names.size(); ++i) entry += (i == 0 ? "" : ",") + names[i];
    list.push_back(std::move(entry));
  }
  return list;
}

// Shared by list, show and update, so that their replies have the same shape. ordered_json keeps
// the members in the order written here.
nlohmann::ordered_json bucketJSON(const conf::VirtualBucket& vb) {
  return {{"id", vb.ID.String()},
          {"name", vb.Name},
          {"upstream", generateUpstreamList(vb)},
          {"encryption", vb.EncryptionEnabled},
          {"createdAt", conf::FormatTime(vb.CreatedAt)}};
}

bool holds(const std::map<std::string, std::vector<std::string>>& m, const std::string& key, const std::string& name) {
  auto it = m.find(key);
  return it != m.end() && std::find(it->second.begin(), it->second.end(), name) != it->second.end();
}

}  // namespace

void vorereroHandlers::ListVirtualBucketsHandler(http::ResponseWriter& w, http::Request& r) const {
  Context ctx = cmd::newContext(r, w, "ListVirtualBucketsHandler");
  if (!adminOnly(ctx, w, r)) return;
  auto buckets = bridge_->GetBuckets(ctx);
  if (!buckets) {
    logger::LogIf(ctx, errors::Errorf("unable to list buckets: {}", buckets.error()));
    writeAPIErrorResponse(w, cmd::ErrInternalError);
    return;
  }
  // An explicit array, so that having no buckets answers [] and not null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& vb : *buckets) {
    if (vb) list.push_back(bucketJSON(*vb));
  }
  writeAPIResponse(w, list, 200);
}

void vorereroHandlers::ReadVirtualBucketHandler(http::ResponseWriter& w, http::Request& r) const {
  Context ctx = cmd::newContext(r, w, "ReadVirtualBucketHandler");
  if (!adminOnly(ctx, w, r)) return;
  // The path variable is called bucketID, but here it carries the bucket's name; an id in its
  // place is looked up as a name and ends in NoSuchBucket.
  const std::string name = r.Vars["bucketID"];
  if (name.empty()) {
    writeAPIErrorRecord(w, 400, "name field can not be empty", cmd::getAPIError(cmd::ErrMissingRequiredParameter).Code);
    return;
  }
  if (!validUTF8(name) || encodedSlashInPath(r)) {
    writeAPIErrorResponse(w, cmd::ErrInvalidBucketName);
    return;
  }
  auto vb = bridge_->GetBucketInAnyState(ctx, name);
  if (!vb) {
    if (vb.error() == conf::ErrVirtualBucketNotFound) {
      writeAPIErrorResponse(w, cmd::ErrNoSuchBucket);
      return;
    }
    logger::LogIf(ctx, vb.error());
    writeAPIErrorResponse(w, cmd::ErrInternalError);
    return;
  }
  writeAPIResponse(w, bucketJSON(*vb), 200);
}

// The path gives an id while the change itself takes a name, so the bucket is read by id, checked
// for retirement, changed by name and then read again for the reply.
void vorereroHandlers::UpdateVirtualBucketHandler(http::ResponseWriter& w, http::Request& r) const {
  Context ctx = cmd::newContext(r, w, "UpdateVirtualBucketHandler");
  if (!adminOnly(ctx, w, r)) return;
  auto id = pathName(r, "bucketID");
  if (!id) {
    writeAPIResponse(w, std::nullopt, 400);
    return;
  }
  auto doc = readJSONBody(ctx, w, r, {.emptyBodyGuard = true});
  // On failure readJSONBody has already written the reply, so nothing more may be written here.
  if (!doc) return;
  // A body without the field, such as {}, leaves this false and switches encryption off. A value
  // that is not a boolean, such as "yes" or 1, is refused as malformed.
  bool encryption = false;
  if (!jsonFields(*doc).Bool("encryption", encryption)) {
    logger::LogIf(ctx, errors::New("virtual bucket request does not match its format"));
    writeAPIErrorResponse(w, cmd::ErrMalformedJSON);
    return;
  }
  auto vb = bridge_->GetBucketByIDInAnyState(ctx, *id);
  if (!vb) {
    if (vb.error() == conf::ErrVirtualBucketNotFound) {
      logger::LogIf(ctx, errors::Errorf("Bucket not found: {}", *id));
      writeAPIResponse(w, std::nullopt, 404);
      return;
    }
    logger::LogIf(ctx, vb.error());
    writeAPIErrorResponse(w, cmd::ErrInternalError);
    return;
  }
  // The change goes by name, which a retired bucket hands on to the next
  // bucket of that name: it would switch that bucket instead.
  if (vb->State == conf::kStateRetired) {
    logger::LogIf(ctx, errors::Errorf("virtual bucket {} is retired", *id));
    writeAPIErrorResponse(w, cmd::ErrInternalError);
    return;
  }
  if (Error err = bridge_->SetBucketEncryption(ctx, vb->Name, encryption)) {
    logger::LogIf(ctx, err);
    // errors::Is finds the cause inside a wrapped error, and the reply keeps the whole wrapped
    // message. Other failures, a default provider without an active key among them, end in a 500.
    if (errors::Is(err, conf::ErrDefaultKMSProviderNotFound)) {
      writeAPIErrorRecord(w, 400, err.Message(), "DefaultKMSProviderNotFoundError");
    } else {
      writeAPIErrorResponse(w, cmd::ErrInternalError);
    }
    return;
  }
  // vb was read before the change and still has the old flag, so the reply is built from a second
  // read, by id so that it is the same bucket.
  auto fresh = bridge_->GetBucketByIDInAnyState(ctx, *id);
  if (!fresh) {
    logger::LogIf(ctx, fresh.error());
    writeAPIErrorResponse(w, cmd::ErrInternalError);
    return;
  }
  writeAPIResponse(w, bucketJSON(*fresh), 200);
}

void vorereroHandlers::DeleteVirtualBucketHandler(http::ResponseWriter& w, http::Request& r) const {
  Context ctx = cmd::newContext(r, w, "DeleteVirtualBucketHandler");
  if (!adminOnly(ctx, w, r)) return;
  auto name = pathName(r, "bucketID");
  if (!name) {
    writeAPIResponse(w, std::nullopt, 400);
    return;
  }
  if (Error err = bridge_->RetireBucket(ctx, *name)) {
    logger::LogIf(ctx, err);
    // writeChangeReply answers a refused configuration change and returns false for other errors,
    // which leaves the reply to this line. A bucket that is not empty or not found gets the 500.
    if (!writeChangeReply(w, err)) writeAPIErrorResponse(w, cmd::ErrInternalError);
    return;
  }
  writeAPIResponse(w, std::nullopt, 204);
}

// Bad arguments, an unknown bucket and listing errors go out as S3 XML through WriteErrorResponse;
// failed lookups and a missing lister use the admin API's error reply.
void vorereroHandlers::ReadVirtualBucketObjectsHandler(http::ResponseWriter& w, http::Request& r) const {
  Context ctx = cmd::newContext(r, w, "ListObjectsV1");
  if (!adminOnly(ctx, w, r)) return;
  const std::string name = r.Vars["bucketID"];
  // Arguments are checked before the bucket is looked up, so max-keys=abc is refused with
  // InvalidArgument whether or not the bucket exists.
  cmd::ListObjectsV1Args a = cmd::getListObjectsV1Args(r.URL.Query());
  if (a.errCode != cmd::ErrNone) {
    cmd::WriteErrorResponse(w, a.errCode, r.URL);
    return;
  }
  if (!validUTF8(name) || encodedSlashInPath(r)) {
    cmd::WriteErrorResponse(w, cmd::ErrInvalidBucketName, r.URL);
    return;
  }
  if (!validUTF8(a.prefix) || !validUTF8(a.marker) || !validUTF8(a.delimiter)) {
    cmd::WriteErrorResponse(w, cmd::ErrInvalidObjectName, r.URL);
    return;
  }
  auto vb = bridge_->GetBucketInAnyState(ctx, name);
  if (!vb) {
    if (vb.error() == conf::ErrVirtualBucketNotFound) {
      cmd::WriteErrorResponse(w, cmd::ErrNoSuchBucket, r.URL);
      return;
    }
    logger::LogIf(ctx, vb.error());
    writeAPIErrorResponse(w, cmd::ErrInternalError);
    return;
  }
  if (!services_.listObjects) {
    writeAPIErrorResponse(w, cmd::ErrInternalError);
    return;
  }
  // max-keys=5000 asks for 1000 here; a smaller value passes unchanged. Negative values were
  // refused with the arguments above.
  auto page = services_.listObjects(ctx, *vb, a.prefix, a.marker, a.delimiter, std::min(a.maxKeys, kMaxObjectPage));
  if (!page) {
    cmd::WriteErrorResponse(w, cmd::toAPIErrorCode(ctx, page.error()), r.URL);
    return;
  }
  // Only a simple region has one backend whose name the listing can
  // carry; a composite region lists without it.
  std::string backend;
  // backend stays empty for a composite region, and then the primaryBackendID fields below come
  // out empty whatever holds returns.
  if (vb->VirtualRegion && vb->VirtualRegion->IsSimple()) {
    auto b = vb->VirtualRegion->Backend();
    if (!b) {
      logger::LogIf(ctx, b.error());
      writeAPIErrorResponse(w, cmd::ErrInternalError);
      return;
    }
    backend = b->Name;
  } else if (!vb->VirtualRegion || !vb->VirtualRegion->IsComposite()) {
    logger::LogIf(ctx, conf::ErrVirtualRegionMissing);
    writeAPIErrorResponse(w, cmd::ErrInternalError);
    return;
  }
  nlohmann::ordered_json contents = nlohmann::ordered_json::array();
  for (const auto& o : page->Objects) {
    contents.push_back({{"bucket", name},
                        {"key", o.Name},
                        {"lastModified", conf::FormatTime(o.ModTime)},
                        {"size", o.Size},
                        {"contentType", o.ContentType},
                        {"primaryBackendID", holds(page->ObjectBackends, o.Name, backend) ? backend : ""},
                        {"secondaryBackendID", ""}});
  }
  nlohmann::ordered_json prefixes = nlohmann::ordered_json::array();
  for (const auto& p : page->Prefixes) {
    prefixes.push_back({{"name", p},
                        {"primaryBackendID", holds(page->PrefixBackends, p, backend) ? backend : ""},
                        {"secondaryBackendID", ""}});
  }
  // marker repeats what the request sent, while nextMarker comes from the listing.
  writeAPIResponse(w,
                   nlohmann::ordered_json{{"isTruncated", page->IsTruncated},
                                          {"marker", a.marker},
                                          {"nextMarker", page->NextMarker},
                                          {"contents", std::move(contents)},
                                          {"commonPrefixes", std::move(prefixes)}},
                   200);
}

}  // namespace vorerero::bridge::admin
