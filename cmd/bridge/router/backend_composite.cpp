/*
 * Routes bucket operations to all upstream regions of a virtual region at once, and holds the
 * helpers that start tasks, pick coder settings and store upload state as text.
 * newCompositeBackendRouter turns a region record into a list of upstreams. Bucket calls hand a
 * copy of that list to fanOut, where each task works on one upstream and reports one error.
 * startTasks runs a batch on worker threads and calls back after the last task. The JSON half
 * turns upload ids and part ETags into text and back, so its encoders and decoders must change
 * together.
 */
#include "cmd/bridge/router/backend_composite.h"

#include <boost/stacktrace.hpp>
#include <exception>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cmd/bridge/router/composite_fanout.h"
#include "cmd/bridge/router/composite_internal.h"
#include "cmd/errors/object_api_errors.h"
#include "cmd/logger/logger.h"
#include "pkg/base/encoding.h"
#include "pkg/base/sync.h"
#include "pkg/conf/errors.h"
#include "pkg/conf/provider/provider.h"
#include "tarnel/pkg/tarnel/worker.h"

namespace vorerero::bridge::router {

const Error errInvalidDispersalType = errors::New("invalid dispersal type");
const Error errInvalidPerformanceProfile = errors::New("invalid performance profile");
const Error errBackendHasNoMatchingRegion = errors::New("backend has no matching region");

namespace composite {

namespace {

std::string stackText() {
  std::ostringstream out;
  out << boost::stacktrace::stacktrace();
  return out.str();
}

// The edge of every task: a fault is logged, never let through.
void guarded(const Context& ctx, const std::function<void(size_t)>& task, size_t i) {
  try {
    task(i);
  } catch (const std::exception& e) {
    logger::LogIf(ctx, errors::Errorf("{}\n{}", e.what(), stackText()));
  } catch (...) {
    logger::LogIf(ctx, errors::Errorf("{}\n{}", "unknown exception", stackText()));
  }
}

}  // namespace

// Starts n tasks and returns without waiting for them. One more worker waits for the group and
// then calls afterAll once, so whatever afterAll needs must be owned by its closure, not by the
// caller's stack.
void startTasks(const Context& ctx, size_t n, std::function<void(size_t)> task, std::function<void()> afterAll) {
  auto wg = std::make_shared<WaitGroup>();
  // All n closures share one function object instead of copying it, so what the task captures
  // lives until the last closure is gone. Several threads may enter the task at once, and it must
  // allow that.
  auto shared = std::make_shared<std::function<void(size_t)>>(std::move(task));
  // The full count is added before the first launch. If the tasks added themselves, the count
  // could still be zero when the waiter looks, and afterAll would run early.
  wg->Add(static_cast<int64_t>(n));
  for (size_t i = 0; i < n; ++i) {
    tarnel::detail::Go([ctx, shared, wg, i] {
      guarded(ctx, *shared, i);
      // Reached even when the task throws, because guarded swallows the exception. Otherwise the
      // count would stay above zero and afterAll would not run.
      wg->Done();
    });
  }
  tarnel::detail::Go([wg, afterAll = std::move(afterAll)] {
    wg->Wait();
    afterAll();
  });
}

Result<std::string> regionKey(const upstreamInfo& u) {
  if (!u.simpleRegion) return Unexpected(conf::ErrVirtualRegionMissing);
  return u.simpleRegion->ID.String();
}

Result<conf::UpstreamRegion> upstreamRegion(const upstreamInfo& u) {
  if (!u.simpleRegion) return Unexpected(conf::ErrVirtualRegionMissing);
  return u.simpleRegion->Upstream();
}

// Turns the region's dispersal settings into coder parameters, with the layout repeated in stored.
// An unknown dispersal type is an error; there is no default.
Result<coderParams> chooseCoder(const conf::VirtualRegion& r) {
  const conf::Dispersal d = r.DispersalMethod();
  if (d == conf::kDispersalErasure) {
    // The profile text is checked for erasure coding only. The replication branch does not read it
    // and sets kBalanced itself.
    auto profile = kolvi::ToProfile(r.PerformanceProfile);
    if (!profile) return Unexpected(errInvalidPerformanceProfile);
    return coderParams{
        .k = r.DataShards,
        .m = r.ParityShards,
        .profile = *profile,
        .discard = r.DiscardDataShards,
        .dispersal = objectregistry::DispersalMethod::Kolvi,
        .stored = {.K = static_cast<int>(r.DataShards),
                   .M = static_cast<int>(r.ParityShards),
                   .Profile = static_cast<int>(*profile),
                   .DiscardDataShards = r.DiscardDataShards,
                   .Coder = ""},
    };
  }
  if (d == conf::kDispersalReplication) {
    // A replica set is expressed as one data shard plus copies - 1 parity shards. With DataShards
    // 1 and ParityShards 2 there are 3 copies, so k is 1 and m is 2, while stored.M holds the full
    // 3. The two counts differ by one, so neither can stand in for the other.
    const int64_t copies = r.DataShards + r.ParityShards;
    return coderParams{
        .k = 1,
        .m = copies - 1,
        .profile = kolvi::Profile::kBalanced,
        .discard = false,
        .dispersal = objectregistry::DispersalMethod::Replication,
        .stored = {.K = 1, .M = static_cast<int>(copies), .Profile = 0, .DiscardDataShards = false, .Coder = ""},
    };
  }
  return Unexpected(errInvalidDispersalType);
}

// When data shards are discarded, indexes 0 to k - 1 are not stored and the first one kept is k:
// with k 4 that is index 4. Otherwise storing starts at index 0.
int64_t firstStoredIndex(const coderParams& p) { return p.discard ? p.k : 0; }

}  // namespace composite

using composite::collectRule;
using composite::fanOut;
using composite::report;

namespace {

// A bucket operation on every upstream under the first-failure rule.
Error onEveryUpstream(const Context& ctx, const std::vector<upstreamInfo>& ups,
                      std::function<Error(const upstreamInfo&)> step) {
  // The tasks share their own copy of the list, because a task may still be running after this
  // call has returned and the router is gone.
  auto shared = std::make_shared<std::vector<upstreamInfo>>(ups);
  auto done = fanOut<bool>(ctx, ups.size(), collectRule::firstFailure,
                           [shared, step = std::move(step)](size_t i) -> report<bool> {
                             return {.index = i, .err = step((*shared)[i]), .value = true};
                           });
  return done ? Error() : done.error();
}

}  // namespace

Error compositeBackendRouter::MakeBucket(const Context& ctx, const conf::VirtualBucket& vb) {
  // The closure holds copies of ctx and vb and a share of the region, not this, so a late task
  // does not reach into the router. A failed name or region lookup ends that upstream's step
  // before its client is called.
  return onEveryUpstream(ctx, upstream_, [ctx, vb, vregion = vregion_](const upstreamInfo& u) -> Error {
    VORERERO_TRY(std::string bucket, upstreamBucketName(vb, *vregion, u));
    VORERERO_TRY(conf::UpstreamRegion ur, composite::upstreamRegion(u));
    return u.client->MakeBucketWithLocation(ctx, bucket, ur.Name);
  });
}

Error compositeBackendRouter::DeleteBucket(const Context& ctx, const conf::VirtualBucket& vb) {
  return onEveryUpstream(ctx, upstream_, [ctx, vb, vregion = vregion_](const upstreamInfo& u) -> Error {
    VORERERO_TRY(std::string bucket, upstreamBucketName(vb, *vregion, u));
    return u.client->DeleteBucket(ctx, bucket);
  });
}

Error compositeBackendRouter::Shutdown(const Context& ctx) {
  return onEveryUpstream(ctx, upstream_, [ctx](const upstreamInfo& u) { return u.client->Shutdown(ctx); });
}

std::vector<std::string> compositeBackendRouter::UpstreamBackends() {
  std::vector<std::string> ids;
  ids.reserve(upstream_.size());
  for (const upstreamInfo& u : upstream_) ids.push_back(u.backendID);
  return ids;
}

Result<cmd::ObjectInfo> compositeBackendRouter::CopyObject(const Context&, const conf::VirtualBucket&,
                                                           const std::string&, const conf::VirtualBucket&,
                                                           const std::string&, const cmd::ObjectInfo&,
                                                           const cmd::ObjectOptions&, const cmd::ObjectOptions&) {
  return Unexpected(Error(cmd::NotImplemented{}));
}

Result<cmd::PartInfo> compositeBackendRouter::CopyObjectPart(const Context&, const conf::VirtualBucket&,
                                                             const std::string&, const conf::VirtualBucket&,
                                                             const std::string&, const std::string&, int64_t, int64_t,
                                                             int64_t, const cmd::ObjectInfo&, const cmd::ObjectOptions&,
                                                             const cmd::ObjectOptions&) {
  return Unexpected(Error(cmd::NotImplemented{}));
}

// codes is left as it was, so the returned error is the only sign that nothing was deleted.
Error compositeBackendRouter::DeleteMultipleObjects(const Context&, const conf::VirtualBucket&,
                                                    const std::vector<cmd::ObjectIdentifier>&, cmd::DeleteCodes&) {
  return cmd::NotImplemented{};
}

Result<cmd::ObjectInfo> compositeBackendRouter::GetObjectInfo(const Context&, const conf::VirtualBucket&,
                                                              const std::string&, const cmd::ObjectOptions&) {
  return Unexpected(Error(cmd::NotImplemented{}));
}

Result<cmd::ListMultipartsInfo> compositeBackendRouter::ListMultipartUploads(const Context&, const conf::VirtualBucket&,
                                                                             const std::string&, const std::string&,
                                                                             const std::string&, const std::string&,
                                                                             int64_t) {
  return Unexpected(Error(cmd::NotImplemented{}));
}

Result<cmd::ListPartsInfo> compositeBackendRouter::ListObjectParts(const Context&, const conf::VirtualBucket&,
                                                                   const std::string&, const std::string&, int64_t,
                                                                   int64_t, const cmd::ObjectOptions&) {
  return Unexpected(Error(cmd::NotImplemented{}));
}

Result<cmd::ListObjectVersionsInfo> compositeBackendRouter::ListObjectVersions(const Context&,
                                                                               const conf::VirtualBucket&,
                                                                               const std::string&, const std::string&,
                                                                               const std::string&, const std::string&,
                                                                               int64_t) {
  return Unexpected(Error(cmd::NotImplemented{}));
}

Result<cmd::ListObjectsInfo> compositeBackendRouter::ListObjects(const Context&, const conf::VirtualBucket&,
                                                                 const std::string&, const std::string&,
                                                                 const std::string&, int64_t) {
  return Unexpected(Error(cmd::NotImplemented{}));
}

Result<cmd::ListObjectsV2Info> compositeBackendRouter::ListObjectsV2(const Context&, const conf::VirtualBucket&,
                                                                     const std::string&, const std::string&,
                                                                     const std::string&, int64_t, bool,
                                                                     const std::string&) {
  return Unexpected(Error(cmd::NotImplemented{}));
}

Result<std::shared_ptr<compositeBackendRouter>> newCompositeBackendRouter(const Context& ctx, backendClients& clients,
                                                                          const conf::VirtualRegion& region) {
  std::vector<upstreamInfo> ups;
  ups.reserve(region.UpstreamRegions.size());
  for (const std::shared_ptr<conf::UpstreamRegion>& r : region.UpstreamRegions) {
    if (!r || !r->Backend) return Unexpected(conf::ErrVirtualRegionMissing);
    VORERERO_TRY(auto client, clients.newBackendClient(ctx, *r->Backend, r->Name));
    VORERERO_TRY(std::shared_ptr<conf::VirtualRegion> simple, r->SimpleVirtualRegion());
    // A copy: the loaded record may be shared with other callers.
    auto narrowed = std::make_shared<conf::VirtualRegion>(*simple);
    // Narrowing leaves one upstream region in the copy while it keeps the simple region's ID, so
    // regionKey still gives the ID of the loaded record.
    narrowed->UpstreamRegions = {r};
    ups.push_back(upstreamInfo{.client = std::move(client),
                               .simpleRegion = std::move(narrowed),
                               .provider = conf::provider::FromEndpoint(r->Backend->Endpoint),
                               .backendID = r->Backend->ID.String()});
  }
  // The router keeps its own copy of the region, so replacing fields in the caller's object does
  // not alter its settings. The copy is shallow: the upstream region records behind the pointers
  // stay shared.
  return std::make_shared<compositeBackendRouter>(std::move(ups), std::make_shared<conf::VirtualRegion>(region));
}

// The upload id and part ETag texts.

namespace {

using ordered = nlohmann::ordered_json;
using plain = nlohmann::json;

template <class Map>
ordered sortedObject(const Map& m) {
  ordered o = ordered::object();
  for (const auto& [k, v] : m) o[k] = v;  // std::map iterates in byte order
  return o;
}

Error decodeError(std::string_view what, std::string_view detail) { return errors::Errorf("{}: {}", what, detail); }

// The text of o; nlohmann throws for a string that is not UTF-8.
Result<std::string> compact(const ordered& o, std::string_view what) {
  try {
    return o.dump();
  } catch (const nlohmann::json::exception& e) {
    return Unexpected(errors::Errorf("{}: {}", what, e.what()));
  }
}

// A missing or null member gives an empty map, while one of another type is an error. V picks the
// check: int values must be whole numbers from 0 to 1048576, any other V is read as text.
template <class V>
Result<std::map<std::string, V>> decodeMap(const plain& j, const char* key, std::string_view what) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::map<std::string, V>{};
  if (!it->is_object()) return Unexpected(decodeError(what, fmt::format("\"{}\" is not an object", key)));
  std::map<std::string, V> out;
  for (auto e = it->begin(); e != it->end(); ++e) {
    if constexpr (std::is_same_v<V, int>) {
      if (!e->is_number_integer()) return Unexpected(decodeError(what, fmt::format("\"{}\" holds a non-integer", key)));
      // Read as 64 bits so that the range is checked before the value is narrowed to int. An
      // unsigned number too large for int64_t wraps to a negative one, 18446744073709551615 to -1
      // for example, and is refused by the lower bound.
      const auto v = e->get<int64_t>();
      if (v < 0 || v > 1 << 20) return Unexpected(decodeError(what, fmt::format("\"{}\" holds {}", key, v)));
      out[e.key()] = static_cast<int>(v);
    } else {
      if (!e->is_string()) return Unexpected(decodeError(what, fmt::format("\"{}\" holds a non-string", key)));
      out[e.key()] = e->get<std::string>();
    }
  }
  return out;
}

Result<plain> parseObject(const std::string& text, std::string_view what) {
  plain j = plain::parse(text, nullptr, false);
  if (j.is_discarded()) return Unexpected(decodeError(what, "not JSON"));
  // find on a JSON array just reports no match, so without this check the text [] would decode to
  // an empty part ETag.
  if (!j.is_object()) return Unexpected(decodeError(what, "not a JSON object"));
  return j;
}

}  // namespace

Result<std::string> encodeUploadID(const multipartUploadID& id) {
  ordered t = ordered::object();
  t["K"] = id.TarnelConfig.K;
  t["M"] = id.TarnelConfig.M;
  t["Profile"] = id.TarnelConfig.Profile;
  t["DiscardDataShards"] = id.TarnelConfig.DiscardDataShards;
  // Base64 lets coder bytes that are not UTF-8 pass through JSON. null marks the absence of a
  // coder and stays distinct from an empty string, which decodeUploadID reads back with hasCoder
  // set.
  if (id.hasCoder) {
    t["Coder"] = encoding::Base64Encode(id.TarnelConfig.Coder);
  } else {
    t["Coder"] = nullptr;
  }
  ordered o = ordered::object();
  o["ShardIndexes"] = sortedObject(id.ShardIndexes);
  o["UpstreamUploadIDs"] = sortedObject(id.UpstreamUploadIDs);
  o["TarnelConfig"] = std::move(t);
  return compact(o, "cannot encode the upload id");
}

Result<std::string> encodePartETag(const multipartETag& etag) {
  ordered o = ordered::object();
  o["UpstreamETags"] = sortedObject(etag.UpstreamETags);
  return compact(o, "cannot encode the part ETag");
}

Result<multipartUploadID> decodeUploadID(const std::string& text) {
  constexpr std::string_view what = "invalid upload id";
  VORERERO_TRY(plain j, parseObject(text, what));
  multipartUploadID id;
  VORERERO_TRY(id.ShardIndexes, decodeMap<int>(j, "ShardIndexes", what));
  VORERERO_TRY(id.UpstreamUploadIDs, decodeMap<std::string>(j, "UpstreamUploadIDs", what));
  // Unlike the two maps, TarnelConfig has to be present; its own members may be missing or null
  // and then keep their defaults. Members with unknown names are ignored.
  auto t = j.find("TarnelConfig");
  if (t == j.end() || !t->is_object()) return Unexpected(decodeError(what, "\"TarnelConfig\" is not an object"));
  // An empty Error means success, also when the key is absent and out stays untouched. The limits
  // match those of the maps: 1 << 20 is accepted, one more is refused.
  auto intField = [&](const char* key, int& out) -> Error {
    auto f = t->find(key);
    if (f == t->end() || f->is_null()) return {};
    if (!f->is_number_integer()) return decodeError(what, fmt::format("\"{}\" is not an integer", key));
    const auto v = f->get<int64_t>();
    if (v < 0 || v > 1 << 20) return decodeError(what, fmt::format("\"{}\" is {}", key, v));
    out = static_cast<int>(v);
    return {};
  };
  if (Error e = intField("K", id.TarnelConfig.K)) return Unexpected(e);
  if (Error e = intField("M", id.TarnelConfig.M)) return Unexpected(e);
  if (Error e = intField("Profile", id.TarnelConfig.Profile)) return Unexpected(e);
  if (auto f = t->find("DiscardDataShards"); f != t->end() && !f->is_null()) {
    if (!f->is_boolean()) return Unexpected(decodeError(what, "\"DiscardDataShards\" is not a boolean"));
    id.TarnelConfig.DiscardDataShards = f->get<bool>();
  }
  if (auto f = t->find("Coder"); f != t->end() && !f->is_null()) {
    if (!f->is_string()) return Unexpected(decodeError(what, "\"Coder\" is not a string"));
    VORERERO_TRY(id.TarnelConfig.Coder, encoding::Base64Decode(f->get<std::string>()));
    id.hasCoder = true;
  }
  return id;
}

// The text {} decodes to an ETag with no upstream entries, so a caller that needs one per region
// has to check for it.
Result<multipartETag> decodePartETag(const std::string& text) {
  constexpr std::string_view what = "invalid part ETag";
  VORERERO_TRY(plain j, parseObject(text, what));
  multipartETag etag;
  VORERERO_TRY(etag.UpstreamETags, decodeMap<std::string>(j, "UpstreamETags", what));
  return etag;
}

}  // namespace vorerero::bridge::router
