// connectionLayer: the Swift operations the gateway uses, met by one
// Connection or by a multiRegionConnection. Per-request copies carry the
// request id in their user agent (the transport strips it again).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cmd/gateway/swift/connection.h"

namespace vorerero::cmd::swift {

// Tokens expiring closer than this are renewed by rebuilding the layer.
inline constexpr std::chrono::seconds kTokenMargin{70};

// Abstract set of Swift storage calls, so gateway code can run the same way over one connection or
// several. Storage calls are const and run on a shared layer; withRequestID leaves the layer alone
// and hands back another one for a single request. singleConnection meets the storage calls by
// passing them to its Connection, which holds the settings and shares its token with its copies. A
// holder of a layer is expected to ask hasExpiredToken before relying on it for long, as renewal
// there means building a new layer.
class connectionLayer {
 public:
  // Layers are passed around as shared_ptr<connectionLayer>; a virtual destructor makes a delete
  // through the base release what the derived layer owns.
  virtual ~connectionLayer() = default;

  virtual Result<std::pair<ContainerRecord, Headers>> Container(const Context& ctx,
                                                                const std::string& container) const = 0;
  virtual Error ContainerCreate(const Context& ctx, const std::string& container, const Headers& h) const = 0;
  virtual Error ContainerDelete(const Context& ctx, const std::string& container) const = 0;
  virtual Result<std::vector<ContainerRecord>> Containers(const Context& ctx, const ListOpts& opts) const = 0;
  // The caller must know which kind of large object it holds: this one is for a manifest that
  // names its segments by container and prefix, StaticLargeObjectDelete for one that lists them.
  // In Swift a plain delete of a manifest leaves the segments behind.
  virtual Error DynamicLargeObjectDelete(const Context& ctx, const std::string& container,
                                         const std::string& object) const = 0;
  virtual Result<std::pair<ObjectRecord, Headers>> Object(const Context& ctx, const std::string& container,
                                                          const std::string& object) const = 0;
  virtual Result<Headers> ObjectCopy(const Context& ctx, const std::string& srcContainer, const std::string& srcObject,
                                     const std::string& dstContainer, const std::string& dstObject,
                                     const Headers& h) const = 0;
  // Takes no conditions, so the object goes whatever its state; use ObjectDeleteIf when another
  // request may have changed it since it was checked.
  virtual Error ObjectDelete(const Context& ctx, const std::string& container, const std::string& object) const = 0;
  // A delete whose request carries conditions (X-If-Delete-At): a 412 when
  // they do not hold.
  virtual Error ObjectDeleteIf(const Context& ctx, const std::string& container, const std::string& object,
                               const Headers& conditions) const = 0;
  // With checkHash a mismatch shows only at the end of the body, so a caller has to read to the
  // end and handle an error there, even after passing bytes on.
  virtual Result<s3client::http::Response> ObjectOpen(const Context& ctx, const std::string& container,
                                                      const std::string& object, bool checkHash,
                                                      const Headers& h) const = 0;
  // On an error don't rely on what w holds: the MD5 is known only after the last byte.
  virtual Result<Headers> ObjectGet(const Context& ctx, const std::string& container, const std::string& object,
                                    io::Writer& w, bool checkHash, const Headers& h) const = 0;
  // Holds the whole object in memory and has no checkHash flag, so it suits small objects.
  virtual Result<std::string> ObjectGetString(const Context& ctx, const std::string& container,
                                              const std::string& object) const = 0;
  // Swift lists the names after opts.Marker, so passing the last name received as the next Marker
  // goes on without repeating it.
  virtual Result<std::vector<std::string>> ObjectNames(const Context& ctx, const std::string& container,
                                                       const ListOpts& opts) const = 0;
  virtual Result<std::vector<std::string>> ObjectNamesAll(const Context& ctx, const std::string& container,
                                                          const ListOpts& opts) const = 0;
  // contents is borrowed and must outlive the call. After a failure it may be partly or wholly
  // read, so a retry needs a fresh or rewound reader.
  virtual Result<Headers> ObjectPut(const Context& ctx, const std::string& container, const std::string& object,
                                    io::Reader* contents, int64_t length, bool checkHash, const std::string& hash,
                                    const std::string& contentType, const Headers& h) const = 0;
  // With a Delimiter, Swift folds deeper names into one entry: for Prefix "a/" and Delimiter '/',
  // the objects a/b/1, a/b/2 and a/c list as the pseudo directory a/b/ and the object a/c.
  virtual Result<std::vector<ObjectRecord>> Objects(const Context& ctx, const std::string& container,
                                                    const ListOpts& opts) const = 0;
  virtual Result<std::vector<ObjectRecord>> ObjectsAll(const Context& ctx, const std::string& container,
                                                       const ListOpts& opts) const = 0;
  virtual Error StaticLargeObjectDelete(const Context& ctx, const std::string& container,
                                        const std::string& object) const = 0;
  // Not const, unlike the storage calls: it acts on the login state, which copies of a Connection
  // share through one token box.
  virtual void UnAuthenticate() = 0;

  // A copy whose requests carry requestID.
  virtual std::shared_ptr<connectionLayer> withRequestID(const std::string& requestID) const = 0;
  // Some token ends within kTokenMargin.
  virtual bool hasExpiredToken() const = 0;
};

// A single connection as a connectionLayer.
class singleConnection final : public connectionLayer {
 public:
  // Shares ownership of c and does not log it in. c must not be null, since the methods below
  // dereference it without a check.
  explicit singleConnection(std::shared_ptr<Connection> c) : c_(std::move(c)) {}
  // The reference is good only while this layer or another owner keeps the Connection alive.
  const Connection& connection() const { return *c_; }

  // The storage overrides from here on pass their arguments on unchanged, and results and errors
  // come back as the Connection gives them. A new operation needs both the pure virtual above and
  // a forward here, or this final class stays abstract.
  Result<std::pair<ContainerRecord, Headers>> Container(const Context& ctx,
                                                        const std::string& container) const override {
    return c_->Container(ctx, container);
  }
  Error ContainerCreate(const Context& ctx, const std::string& container, const Headers& h) const override {
    return c_->ContainerCreate(ctx, container, h);
  }
  Error ContainerDelete(const Context& ctx, const std::string& container) const override {
    return c_->ContainerDelete(ctx, container);
  }
  Result<std::vector<ContainerRecord>> Containers(const Context& ctx, const ListOpts& opts) const override {
    return c_->Containers(ctx, opts);
  }
  Error DynamicLargeObjectDelete(const Context& ctx, const std::string& container,
                                 const std::string& object) const override {
    return c_->DynamicLargeObjectDelete(ctx, container, object);
  }
  Result<std::pair<ObjectRecord, Headers>> Object(const Context& ctx, const std::string& container,
                                                  const std::string& object) const override {
    return c_->Object(ctx, container, object);
  }
  Result<Headers> ObjectCopy(const Context& ctx, const std::string& srcContainer, const std::string& srcObject,
                             const std::string& dstContainer, const std::string& dstObject,
                             const Headers& h) const override {
    return c_->ObjectCopy(ctx, srcContainer, srcObject, dstContainer, dstObject, h);
  }
  Error ObjectDelete(const Context& ctx, const std::string& container, const std::string& object) const override {
    // Leaves the Connection's last parameter at its default of no headers, which makes the delete
    // unconditional.
    return c_->ObjectDelete(ctx, container, object);
  }
  Error ObjectDeleteIf(const Context& ctx, const std::string& container, const std::string& object,
                       const Headers& conditions) const override {
    // Same Connection call as ObjectDelete; only the extra headers make it conditional.
    return c_->ObjectDelete(ctx, container, object, conditions);
  }
  Result<s3client::http::Response> ObjectOpen(const Context& ctx, const std::string& container,
                                              const std::string& object, bool checkHash,
                                              const Headers& h) const override {
    return c_->ObjectOpen(ctx, container, object, checkHash, h);
  }
  Result<Headers> ObjectGet(const Context& ctx, const std::string& container, const std::string& object, io::Writer& w,
                            bool checkHash, const Headers& h) const override {
    return c_->ObjectGet(ctx, container, object, w, checkHash, h);
  }
  Result<std::string> ObjectGetString(const Context& ctx, const std::string& container,
                                      const std::string& object) const override {
    return c_->ObjectGetString(ctx, container, object);
  }
  Result<std::vector<std::string>> ObjectNames(const Context& ctx, const std::string& container,
                                               const ListOpts& opts) const override {
    return c_->ObjectNames(ctx, container, opts);
  }
  Result<std::vector<std::string>> ObjectNamesAll(const Context& ctx, const std::string& container,
                                                  const ListOpts& opts) const override {
    return c_->ObjectNamesAll(ctx, container, opts);
  }
  Result<Headers> ObjectPut(const Context& ctx, const std::string& container, const std::string& object,
                            io::Reader* contents, int64_t length, bool checkHash, const std::string& hash,
                            const std::string& contentType, const Headers& h) const override {
    return c_->ObjectPut(ctx, container, object, contents, length, checkHash, hash, contentType, h);
  }
  Result<std::vector<ObjectRecord>> Objects(const Context& ctx, const std::string& container,
                                            const ListOpts& opts) const override {
    return c_->Objects(ctx, container, opts);
  }
  Result<std::vector<ObjectRecord>> ObjectsAll(const Context& ctx, const std::string& container,
                                               const ListOpts& opts) const override {
    return c_->ObjectsAll(ctx, container, opts);
  }
  Error StaticLargeObjectDelete(const Context& ctx, const std::string& container,
                                const std::string& object) const override {
    return c_->StaticLargeObjectDelete(ctx, container, object);
  }
  void UnAuthenticate() override { c_->UnAuthenticate(); }
  // Works on a copy because SetUserAgent writes the settings without a lock: changing c_ itself
  // would race with other requests and mix up their ids. The copy has its own settings but the
  // same token box, so it needs no login of its own.
  std::shared_ptr<connectionLayer> withRequestID(const std::string& requestID) const override;
  // With a margin of 70 seconds, a token with 60 seconds left counts as expired and one with 80
  // seconds left does not.
  bool hasExpiredToken() const override;

 private:
  // Shared, so the Connection lives on while any layer or other holder still uses it.
  std::shared_ptr<Connection> c_;
};

// The connection's copy whose user agent carries requestID after "||".
std::shared_ptr<Connection> copyWithRequestID(const Connection& c, const std::string& requestID);
// The token of c ends within kTokenMargin (never for auth v1).
bool tokenExpiresSoon(const Connection& c);

}  // namespace vorerero::cmd::swift
