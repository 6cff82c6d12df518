// multiRegionConnection: one authenticated connection per region of a
// Keystone (v2/v3) backend. Container listings and the search for a
// container's regions go to every region at once; everything else goes to
// the selected region. Regions whose authentication failed at set-up are
// remembered as denied and refuse work.
//
// Thread safety: safe for concurrent use. Per-request copies share the
// lock and the denials; each has its own connections and selected region.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "cmd/gateway/swift/connection_layer.h"

namespace vorerero::cmd::swift {

// "elastx", "rackspace", "entercloudsuite" by a domain in the auth URL,
// else "unknown".
std::string resolveSwiftProvider(std::string_view authURL);
// Region codes of a recognised provider (empty for "unknown").
std::vector<std::string> providerRegions(std::string_view provider);
bool isRegionValid(const std::string& region, const std::string& provider);

// The last entry of a multi-region container listing names the region of
// each entry before it, joined with "/".
struct regionContainers {
  std::vector<ContainerRecord> containers;
  std::vector<std::string> regions;
};
// Merges next (sorted by name, of region) into into, by byte order; for
// equal names the newly merged region's entry comes first.
void appendContainers(regionContainers& into, const std::string& region, const std::vector<ContainerRecord>& next);

class multiRegionConnection final : public connectionLayer {
 public:
  // Connections by region code, all still to be authenticated.
  multiRegionConnection(std::map<std::string, std::shared_ptr<Connection>> connections, std::string provider,
                        std::string selectRegion);
  // Authenticates every region at once; denied regions are recorded. Fails
  // with the authentication error when every region was denied.
  Error authenticateAll(const Context& ctx);

  const std::string& provider() const { return provider_; }
  const std::string& selectedRegion() const { return selectRegion_; }
  void setSelectRegion(std::string region) { selectRegion_ = std::move(region); }
  std::vector<std::string> regionCodes() const;
  // The recorded authentication error of region (empty when none).
  Error deniedError(const std::string& region) const;

  // Regions holding container, in completion order; fails when none does.
  Result<std::vector<std::string>> RegionsWithContainerOfName(const Context& ctx, const std::string& container) const;

  Result<std::pair<ContainerRecord, Headers>> Container(const Context& ctx,
                                                        const std::string& container) const override;
  Error ContainerCreate(const Context& ctx, const std::string& container, const Headers& h) const override;
  Error ContainerDelete(const Context& ctx, const std::string& container) const override;
  // Every region's containers merged; the region record comes last.
  Result<std::vector<ContainerRecord>> Containers(const Context& ctx, const ListOpts& opts) const override;
  Error DynamicLargeObjectDelete(const Context& ctx, const std::string& container,
                                 const std::string& object) const override;
  Result<std::pair<ObjectRecord, Headers>> Object(const Context& ctx, const std::string& container,
                                                  const std::string& object) const override;
  Result<Headers> ObjectCopy(const Context& ctx, const std::string& srcContainer, const std::string& srcObject,
                             const std::string& dstContainer, const std::string& dstObject,
                             const Headers& h) const override;
  Error ObjectDelete(const Context& ctx, const std::string& container, const std::string& object) const override;
  Error ObjectDeleteIf(const Context& ctx, const std::string& container, const std::string& object,
                       const Headers& conditions) const override;
  Result<s3client::http::Response> ObjectOpen(const Context& ctx, const std::string& container,
                                              const std::string& object, bool checkHash,
                                              const Headers& h) const override;
  Result<Headers> ObjectGet(const Context& ctx, const std::string& container, const std::string& object, io::Writer& w,
                            bool checkHash, const Headers& h) const override;
  Result<std::string> ObjectGetString(const Context& ctx, const std::string& container,
                                      const std::string& object) const override;
  Result<std::vector<std::string>> ObjectNames(const Context& ctx, const std::string& container,
                                               const ListOpts& opts) const override;
  Result<std::vector<std::string>> ObjectNamesAll(const Context& ctx, const std::string& container,
                                                  const ListOpts& opts) const override;
  Result<Headers> ObjectPut(const Context& ctx, const std::string& container, const std::string& object,
                            io::Reader* contents, int64_t length, bool checkHash, const std::string& hash,
                            const std::string& contentType, const Headers& h) const override;
  Result<std::vector<ObjectRecord>> Objects(const Context& ctx, const std::string& container,
                                            const ListOpts& opts) const override;
  Result<std::vector<ObjectRecord>> ObjectsAll(const Context& ctx, const std::string& container,
                                               const ListOpts& opts) const override;
  Error StaticLargeObjectDelete(const Context& ctx, const std::string& container,
                                const std::string& object) const override;
  void UnAuthenticate() override;
  std::shared_ptr<connectionLayer> withRequestID(const std::string& requestID) const override;
  bool hasExpiredToken() const override;

 private:
  struct shared {
    std::shared_mutex mu;  // guards denied and every copy's connections
    std::map<std::string, Error> denied;
  };
  multiRegionConnection() = default;
  // The selected region's connection after the region check.
  Result<std::shared_ptr<Connection>> selected() const;
  // Runs fn on every region at once; fails only when every region failed,
  // with the most frequent error.
  Error doRequest(const std::function<Error(const std::string& region, const Connection& c)>& fn) const;

  std::shared_ptr<shared> shared_ = std::make_shared<shared>();
  std::map<std::string, std::shared_ptr<Connection>> connections_;
  std::string provider_;
  std::string selectRegion_;
};

}  // namespace vorerero::cmd::swift
