/*
 * Spreads Swift calls over one connection per region. Two paths exist: doRequest runs a callback
 * on every region in parallel and tolerates partial failure, while selected picks the single
 * connection that the remaining operations are forwarded to. authenticateAll has to run before
 * either is useful, as it logs the regions in, records refusals and drops their connections. The
 * lock and the refusals are shared with per-request copies made by withRequestID, so a refusal
 * recorded once is seen by each of them.
 */
#include "cmd/gateway/swift/multi_region.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "cmd/errors/api_error_values.h"
#include "cmd/errors/api_errors.h"
#include "cmd/logger/logger.h"
#include "pkg/conf/provider/provider.h"

namespace vorerero::cmd::swift {

namespace {

// Domains that identify a provider anywhere in an auth URL, in the order
// they are tried.
constexpr std::pair<std::string_view, std::string_view> kProviderDomains[] = {
    {"elastx.cloud", conf::provider::kElastx},
    {"rackspacecloud.com", conf::provider::kRackspace},
    {"entercloudsuite.com", conf::provider::kEntercloudsuite},
};

// Returned when the region passes the check and was not denied, yet has no entry in the map, for
// example after UnAuthenticate has cleared it.
const Error errNoRegionConnection = errors::New("swift: the selected region has no connection");

}  // namespace

// The match is a case-sensitive substring search over the whole URL, and the first domain found
// wins.
std::string resolveSwiftProvider(std::string_view authURL) {
  for (const auto& [domain, provider] : kProviderDomains) {
    if (authURL.find(domain) != std::string_view::npos) return std::string(provider);
  }
  return "unknown";
}

// The codes are the keys of the provider's network table; a provider without an entry yields an
// empty list rather than an error.
std::vector<std::string> providerRegions(std::string_view provider) {
  std::vector<std::string> out;
  const auto& nets = conf::provider::Networks();
  if (auto it = nets.find(provider); it != nets.end()) {
    for (const auto& [code, region] : it->second) out.push_back(code);
  }
  return out;
}

bool isRegionValid(const std::string& region, const std::string& provider) {
  // An unrecognised provider has no region list to check against, so any name passes here and a
  // wrong one is only noticed when selected finds no connection for it.
  if (provider == "unknown") return true;
  const auto codes = providerRegions(provider);
  return std::find(codes.begin(), codes.end(), region) != codes.end();
}

// A two-way merge that keeps containers and regions parallel, so index k of one describes index k
// of the other. Merging a, b of R2 into a, c of R1 gives a (R2), a (R1), b (R2), c (R1). Both
// inputs must already be sorted, or the result is not.
void appendContainers(regionContainers& into, const std::string& region, const std::vector<ContainerRecord>& next) {
  regionContainers merged;
  merged.containers.reserve(into.containers.size() + next.size());
  size_t i = 0;
  size_t j = 0;
  while (i < into.containers.size() || j < next.size()) {
    // The test for an exhausted left side comes before the name comparison, so into is never
    // indexed past its end. Using <= rather than < is what puts the new region first among equal
    // names.
    if (j < next.size() && (i == into.containers.size() || next[j].Name <= into.containers[i].Name)) {
      merged.containers.push_back(next[j++]);
      merged.regions.push_back(region);
    } else {
      merged.containers.push_back(into.containers[i]);
      // i advances only here, after the container at the same index was copied.
      merged.regions.push_back(into.regions[i++]);
    }
  }
  into = std::move(merged);
}

multiRegionConnection::multiRegionConnection(std::map<std::string, std::shared_ptr<Connection>> connections,
                                             std::string provider, std::string selectRegion)
    : connections_(std::move(connections)), provider_(std::move(provider)), selectRegion_(std::move(selectRegion)) {}

Error multiRegionConnection::doRequest(
    const std::function<Error(const std::string& region, const Connection& c)>& fn) const {
  // Declared outside the block so that it outlives the tasks writing to it. It is read only after
  // the block has ended and the threads are joined.
  std::vector<std::pair<std::string, Error>> results;
  {
    std::vector<std::pair<std::string, std::shared_ptr<Connection>>> conns;
    {
      // The lock covers just the copying of the map. Holding it during the calls would deadlock
      // authenticateAll, whose callback takes the same mutex exclusively. The copied shared
      // pointers keep the connections alive if another thread clears the map meanwhile.
      std::shared_lock lock(shared_->mu);
      conns.assign(connections_.begin(), connections_.end());
    }
    // Sized before any thread starts, so each task writes to its own slot without a lock and no
    // reallocation moves the slots.
    results.resize(conns.size());
    // Declared after conns, hence destroyed first: the destructors join the threads while the
    // connections they use still exist.
    std::vector<std::jthread> tasks;
    tasks.reserve(conns.size());
    for (size_t i = 0; i < conns.size(); ++i) {
      tasks.emplace_back([&, i] { results[i] = {conns[i].first, fn(conns[i].first, *conns[i].second)}; });
    }
  }  // the tasks are joined here
  std::vector<std::pair<Error, int>> tally;
  for (const auto& [region, err] : results) {
    if (!err) continue;
    logger::LogIf(Context::Background(), errors::Errorf("Swift error! Region '{}': {}", region, err));
    // Equal errors are counted together, in region order, since the results follow the sorted map
    // and not the order of completion.
    auto it = std::find_if(tally.begin(), tally.end(), [&](const auto& t) { return t.first == err; });
    if (it == tally.end()) {
      tally.emplace_back(err, 1);
    } else {
      ++it->second;
    }
  }
  int failed = 0;
  for (const auto& t : tally) failed += t.second;
  // One success is enough to report success, and the failures of the other regions are then only
  // logged. With no connections at all the result is also no error, so callers that need at least
  // one region check for that themselves.
  if (results.empty() || failed < static_cast<int>(results.size())) return {};
  // Errors A, B, B return B. On a tie max_element keeps the first, which is the error of the
  // earliest region in code order.
  return std::max_element(tally.begin(), tally.end(), [](const auto& a, const auto& b) { return a.second < b.second; })
      ->first;
}

Error multiRegionConnection::authenticateAll(const Context& ctx) {
  const size_t total = connections_.size();
  (void)doRequest([&](const std::string& region, const Connection& c) -> Error {
    // doRequest hands out const references, but logging in changes the connection's state, so
    // constness is cast away here.
    Error err = const_cast<Connection&>(c).Authenticate(ctx);
    if (err) {
      // Callbacks of several regions run at once and insert into the same map, so the write needs
      // the exclusive lock.
      std::unique_lock lock(shared_->mu);
      shared_->denied[region] = err;
      const_cast<Connection&>(c).UnAuthenticate();
    }
    return err;
  });
  std::unique_lock lock(shared_->mu);
  // Connections are erased only now, after all tasks have finished. From here on the map holds
  // just the usable regions, and a denied one is known solely through its recorded error.
  for (const auto& [region, err] : shared_->denied) connections_.erase(region);
  // Having had no connections to begin with counts as a failed login too, which doRequest alone
  // would report as success.
  if (total == 0 || connections_.empty()) return errAuthenticationFailed;
  return {};
}

// Codes come out in sorted order, and after authenticateAll they exclude the denied regions.
std::vector<std::string> multiRegionConnection::regionCodes() const {
  std::shared_lock lock(shared_->mu);
  std::vector<std::string> out;
  for (const auto& [code, c] : connections_) out.push_back(code);
  return out;
}

Error multiRegionConnection::deniedError(const std::string& region) const {
  std::shared_lock lock(shared_->mu);
  auto it = shared_->denied.find(region);
  return it == shared_->denied.end() ? Error() : it->second;
}

// The checks run from general to specific: an empty or unknown region, then a denied one, then a
// missing connection. The returned pointer shares ownership, so the caller can use the connection
// after the lock is released.
Result<std::shared_ptr<Connection>> multiRegionConnection::selected() const {
  if (selectRegion_.empty() || !isRegionValid(selectRegion_, provider_)) {
    return Unexpected(Error(getAPIError(ErrInvalidRegion)));
  }
  std::shared_lock lock(shared_->mu);
  // Looked up before the connections, because a denied region has been erased from them and would
  // otherwise yield the generic error instead of its login failure.
  if (auto it = shared_->denied.find(selectRegion_); it != shared_->denied.end()) {
    return Unexpected(errors::Errorf("failed to connect to region {}: {}", selectRegion_, it->second));
  }
  auto it = connections_.find(selectRegion_);
  if (it == connections_.end()) return Unexpected(errNoRegionConnection);
  return it->second;
}

Result<std::vector<std::string>> multiRegionConnection::RegionsWithContainerOfName(const Context& ctx,
                                                                                   const std::string& container) const {
  std::mutex mu;
  std::vector<std::string> regions;
  Error err = doRequest([&](const std::string& region, const Connection& c) -> Error {
    auto head = c.Container(ctx, container);
    // Any error, not just a missing container, leaves the region out of the list. It reaches the
    // caller only if every region fails.
    if (!head) return head.error();
    std::lock_guard lock(mu);
    regions.push_back(region);
    return {};
  });
  if (err) return Unexpected(err);
  return regions;
}

// The caller's list options are ignored; each region is listed with default ones.
Result<std::vector<ContainerRecord>> multiRegionConnection::Containers(const Context& ctx, const ListOpts&) const {
  std::mutex mu;
  regionContainers all;
  Error err = doRequest([&](const std::string& region, const Connection& c) -> Error {
    auto list = c.Containers(ctx, {});
    if (!list) return list.error();
    // Counts and sizes are zeroed, so callers cannot read usage from a merged listing.
    for (auto& r : *list) r.Count = r.Bytes = 0;
    // Taken after the remote call, so regions are listed in parallel and only the merges run one
    // at a time.
    std::lock_guard lock(mu);
    appendContainers(all, region, *list);
    return {};
  });
  if (err) return Unexpected(err);
  std::string joined;
  for (size_t i = 0; i < all.regions.size(); ++i) joined += (i == 0 ? "" : "/") + all.regions[i];
  // With a in R1 and b in R2 the listing is a, b, "R1/R2". The record is added even when no
  // container exists, so a successful result is never empty and callers must take the last entry
  // off before treating the rest as containers.
  all.containers.push_back({.Name = joined, .Count = 0, .Bytes = 0});
  return std::move(all.containers);
}

// Empties this object's map only; recorded denials stay, and copies made earlier keep their own
// maps.
void multiRegionConnection::UnAuthenticate() {
  std::unique_lock lock(shared_->mu);
  for (auto& [region, c] : connections_) c->UnAuthenticate();
  connections_.clear();
}

std::shared_ptr<connectionLayer> multiRegionConnection::withRequestID(const std::string& requestID) const {
  // The default constructor is private, which make_shared could not call, hence the plain new.
  auto copy = std::shared_ptr<multiRegionConnection>(new multiRegionConnection());
  // Replaces the fresh state the constructor made, so the copy uses the same mutex and sees the
  // same denials.
  copy->shared_ = shared_;
  copy->provider_ = provider_;
  copy->selectRegion_ = selectRegion_;
  std::shared_lock lock(shared_->mu);
  for (const auto& [region, c] : connections_) copy->connections_[region] = copyWithRequestID(*c, requestID);
  return copy;
}

// One region whose token is about to expire is enough; without connections the answer is false.
bool multiRegionConnection::hasExpiredToken() const {
  std::shared_lock lock(shared_->mu);
  return std::any_of(connections_.begin(), connections_.end(),
                     [](const auto& rc) { return tokenExpiresSoon(*rc.second); });
}

// The routed operations: the selected region's connection, after the
// region check.
#define VORERERO_SWIFT_ROUTED(call)           \
  auto conn = selected();                     \
  if (!conn) return Unexpected(conn.error()); \
  return (*conn)->call

// Asks the selected region alone, unlike Containers, so a container held elsewhere is not found
// through this call.
Result<std::pair<ContainerRecord, Headers>> multiRegionConnection::Container(const Context& ctx,
                                                                             const std::string& container) const {
  VORERERO_SWIFT_ROUTED(Container(ctx, container));
}
// Methods returning a plain Error spell the routing out, because the macro wraps the failure in
// Unexpected, which suits only Result.
Error multiRegionConnection::ContainerCreate(const Context& ctx, const std::string& container, const Headers& h) const {
  auto conn = selected();
  if (!conn) return conn.error();
  return (*conn)->ContainerCreate(ctx, container, h);
}
Error multiRegionConnection::ContainerDelete(const Context& ctx, const std::string& container) const {
  auto conn = selected();
  if (!conn) return conn.error();
  return (*conn)->ContainerDelete(ctx, container);
}
Error multiRegionConnection::DynamicLargeObjectDelete(const Context& ctx, const std::string& container,
                                                      const std::string& object) const {
  auto conn = selected();
  if (!conn) return conn.error();
  return (*conn)->DynamicLargeObjectDelete(ctx, container, object);
}
Result<std::pair<ObjectRecord, Headers>> multiRegionConnection::Object(const Context& ctx, const std::string& container,
                                                                       const std::string& object) const {
  VORERERO_SWIFT_ROUTED(Object(ctx, container, object));
}
// Source and destination go through the same connection, so a copy never crosses regions.
Result<Headers> multiRegionConnection::ObjectCopy(const Context& ctx, const std::string& srcContainer,
                                                  const std::string& srcObject, const std::string& dstContainer,
                                                  const std::string& dstObject, const Headers& h) const {
  VORERERO_SWIFT_ROUTED(ObjectCopy(ctx, srcContainer, srcObject, dstContainer, dstObject, h));
}
Error multiRegionConnection::ObjectDelete(const Context& ctx, const std::string& container,
                                          const std::string& object) const {
  auto conn = selected();
  if (!conn) return conn.error();
  return (*conn)->ObjectDelete(ctx, container, object);
}
Error multiRegionConnection::ObjectDeleteIf(const Context& ctx, const std::string& container, const std::string& object,
                                            const Headers& conditions) const {
  auto conn = selected();
  if (!conn) return conn.error();
  // The conditions travel as request headers through the ObjectDelete overload that takes them.
  return (*conn)->ObjectDelete(ctx, container, object, conditions);
}
Result<s3client::http::Response> multiRegionConnection::ObjectOpen(const Context& ctx, const std::string& container,
                                                                   const std::string& object, bool checkHash,
                                                                   const Headers& h) const {
  VORERERO_SWIFT_ROUTED(ObjectOpen(ctx, container, object, checkHash, h));
}
Result<Headers> multiRegionConnection::ObjectGet(const Context& ctx, const std::string& container,
                                                 const std::string& object, io::Writer& w, bool checkHash,
                                                 const Headers& h) const {
  VORERERO_SWIFT_ROUTED(ObjectGet(ctx, container, object, w, checkHash, h));
}
Result<std::string> multiRegionConnection::ObjectGetString(const Context& ctx, const std::string& container,
                                                           const std::string& object) const {
  VORERERO_SWIFT_ROUTED(ObjectGetString(ctx, container, object));
}
// The options are passed on here, unlike in the merged container listing.
Result<std::vector<std::string>> multiRegionConnection::ObjectNames(const Context& ctx, const std::string& container,
                                                                    const ListOpts& opts) const {
  VORERERO_SWIFT_ROUTED(ObjectNames(ctx, container, opts));
}
Result<std::vector<std::string>> multiRegionConnection::ObjectNamesAll(const Context& ctx, const std::string& container,
                                                                       const ListOpts& opts) const {
  VORERERO_SWIFT_ROUTED(ObjectNamesAll(ctx, container, opts));
}
Result<Headers> multiRegionConnection::ObjectPut(const Context& ctx, const std::string& container,
                                                 const std::string& object, io::Reader* contents, int64_t length,
                                                 bool checkHash, const std::string& hash,
                                                 const std::string& contentType, const Headers& h) const {
  VORERERO_SWIFT_ROUTED(ObjectPut(ctx, container, object, contents, length, checkHash, hash, contentType, h));
}
Result<std::vector<ObjectRecord>> multiRegionConnection::Objects(const Context& ctx, const std::string& container,
                                                                 const ListOpts& opts) const {
  VORERERO_SWIFT_ROUTED(Objects(ctx, container, opts));
}
Result<std::vector<ObjectRecord>> multiRegionConnection::ObjectsAll(const Context& ctx, const std::string& container,
                                                                    const ListOpts& opts) const {
  VORERERO_SWIFT_ROUTED(ObjectsAll(ctx, container, opts));
}
Error multiRegionConnection::StaticLargeObjectDelete(const Context& ctx, const std::string& container,
                                                     const std::string& object) const {
  auto conn = selected();
  if (!conn) return conn.error();
  return (*conn)->StaticLargeObjectDelete(ctx, container, object);
}

#undef VORERERO_SWIFT_ROUTED

}  // namespace vorerero::cmd::swift
