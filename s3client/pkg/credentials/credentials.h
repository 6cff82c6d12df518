// Credentials of the S3 client: the keys and signature type of every
// request, from a Provider, cached by a Credentials holder.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/base/error.h"

namespace s3client::credentials {

enum class SignatureType : int64_t {
  SignatureDefault = 0,  // signed as V4
  SignatureV4 = 1,
  SignatureV2 = 2,
  SignatureV4Streaming = 3,
  SignatureAnonymous = 4,
};

inline bool IsV2(SignatureType t) { return t == SignatureType::SignatureV2; }
inline bool IsV4(SignatureType t) { return t == SignatureType::SignatureV4 || t == SignatureType::SignatureDefault; }
inline bool IsStreamingV4(SignatureType t) { return t == SignatureType::SignatureV4Streaming; }
inline bool IsAnonymous(SignatureType t) { return t == SignatureType::SignatureAnonymous; }
// "S3v4", "S3v2", "S3v4Streaming", else "Anonymous".
std::string String(SignatureType t);

struct Value {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;
  SignatureType SignerType = SignatureType::SignatureDefault;
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual bool IsExpired() = 0;
  virtual vorerero::Result<Value> Retrieve() = 0;
};

// Refused by Static when exactly one of the two keys is set.
extern const vorerero::Error ErrIncompleteStaticKeys;

// One fixed Value. Both keys set: the value as held. Both empty: anonymous
// (empty keys, SignatureAnonymous). One of them alone is refused with
// ErrIncompleteStaticKeys rather than turned silently into anonymous access.
class Static final : public Provider {
 public:
  explicit Static(Value v) : value_(std::move(v)) {}
  bool IsExpired() override { return false; }
  vorerero::Result<Value> Retrieve() override;

 private:
  Value value_;
};

// The holder every request reads.
// Thread safety: safe for concurrent use; Get holds the mutex across the
// provider's Retrieve.
class Credentials {
 public:
  // forceRefresh: the first Get retrieves.
  explicit Credentials(std::shared_ptr<Provider> provider, bool forceRefresh = true)
      : provider_(std::move(provider)), forceRefresh_(forceRefresh) {}

  // The cached value, retrieved first when due. A failed retrieval
  // changes nothing, so the next Get tries again.
  vorerero::Result<Value> Get();
  void Expire();
  bool IsExpired();

 private:
  std::mutex mu_;  // guards everything below
  std::shared_ptr<Provider> provider_;
  Value creds_;
  bool forceRefresh_;
};

// A holder over a Static provider.
std::shared_ptr<Credentials> NewStatic(std::string accessKeyID, std::string secretAccessKey, std::string sessionToken,
                                       SignatureType type);
inline std::shared_ptr<Credentials> NewStaticV4(std::string id, std::string secret, std::string token) {
  return NewStatic(std::move(id), std::move(secret), std::move(token), SignatureType::SignatureV4);
}
inline std::shared_ptr<Credentials> NewStaticV2(std::string id, std::string secret, std::string token) {
  return NewStatic(std::move(id), std::move(secret), std::move(token), SignatureType::SignatureV2);
}

}  // namespace s3client::credentials
