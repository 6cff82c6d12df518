/*
 * Writes a customer key into request headers, in a plain form for the request's own object and a
 * copy form for a copy's source object. Both classes share marshalKey and differ in the header
 * prefix. NewSSEC checks the key length and builds the plain form; SSECopy and SSE switch between
 * the forms by building a new object around the same key, leaving the one passed in untouched.
 */
#include "s3client/pkg/encrypt/ssec.h"

#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"

namespace s3client::encrypt {

namespace {

// The three headers of a customer key under the given name prefix.
void marshalKey(Header& h, const std::string& prefix, const std::string& key) {
  using vorerero::encoding::Base64Encode;
  // Assignment replaces values already held under these names, so repeated marshalling does not
  // pile up duplicates.
  h[prefix + "-Algorithm"] = {"AES256"};
  h[prefix + "-Key"] = {Base64Encode(key)};
  // The digest is taken over the raw key bytes, not over their Base64 text.
  h[prefix + "-Key-Md5"] = {Base64Encode(vorerero::digest::MD5(key))};
}

class ssec final : public ServerSide {
 public:
  explicit ssec(std::string key) : key_(std::move(key)) {}
  void Marshal(Header& h) const override { marshalKey(h, "X-Amz-Server-Side-Encryption-Customer", key_); }
  std::string Type() const override { return "SSE-C"; }
  const std::string& key() const { return key_; }

 private:
  const std::string key_;
};

class ssecCopy final : public ServerSide {
 public:
  explicit ssecCopy(std::string key) : key_(std::move(key)) {}
  void Marshal(Header& h) const override { marshalKey(h, "X-Amz-Copy-Source-Server-Side-Encryption-Customer", key_); }
  std::string Type() const override { return "SSE-C"; }
  const std::string& key() const { return key_; }

 private:
  const std::string key_;
};

// From one form to the other; anything that is not From stays as it is.
template <class From, class To>
std::shared_ptr<const ServerSide> convert(std::shared_ptr<const ServerSide> sse) {
  if (!sse || sse->Type() != "SSE-C") return sse;
  // Both forms report "SSE-C", so the type text cannot tell them apart; the cast decides.
  if (const auto* from = dynamic_cast<const From*>(sse.get())) return std::make_shared<const To>(from->key());
  return sse;
}

}  // namespace

vorerero::Result<std::shared_ptr<ServerSide>> NewSSEC(std::string_view key) {
  // AES256 takes a 256-bit key: 32 bytes of 8 bits.
  if (key.size() != 32) return vorerero::Unexpected(vorerero::errors::New("the SSE-C key must be 32 bytes"));
  return std::shared_ptr<ServerSide>(std::make_shared<ssec>(std::string(key)));
}

std::shared_ptr<const ServerSide> SSECopy(std::shared_ptr<const ServerSide> sse) {
  return convert<ssec, ssecCopy>(std::move(sse));
}

std::shared_ptr<const ServerSide> SSE(std::shared_ptr<const ServerSide> sse) {
  return convert<ssecCopy, ssec>(std::move(sse));
}

}  // namespace s3client::encrypt
