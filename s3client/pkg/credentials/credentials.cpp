/*
 * Hands out credentials from a cache that is refilled through a provider. Get asks the provider
 * when a refresh is forced or the provider reports expiry, and otherwise returns the held copy.
 * Expire sets a flag and retrieves nothing, so the cost and any error fall on the next Get.
 * NewStatic puts fixed keys behind the same path, so a half-filled key pair fails at Get and not
 * at construction.
 */
#include "s3client/pkg/credentials/credentials.h"

namespace s3client::credentials {

const vorerero::Error ErrIncompleteStaticKeys =
    vorerero::errors::New("static credentials need both an access key and a secret key, or neither");

std::string String(SignatureType t) {
  switch (t) {
    case SignatureType::SignatureDefault:
    case SignatureType::SignatureV4:
      return "S3v4";
    case SignatureType::SignatureV2:
      return "S3v2";
    case SignatureType::SignatureV4Streaming:
      return "S3v4Streaming";
    default:
      return "Anonymous";
  }
}

vorerero::Result<Value> Static::Retrieve() {
  const bool hasID = !value_.AccessKeyID.empty();
  const bool hasSecret = !value_.SecretAccessKey.empty();
  if (hasID && hasSecret) return value_;
  // Both set has returned already, so unequal flags mean exactly one key is present; two empty
  // keys fall through to anonymous.
  if (hasID != hasSecret) return vorerero::Unexpected(ErrIncompleteStaticKeys);
  // A session token or signer type given with empty keys is dropped here.
  return Value{.SignerType = SignatureType::SignatureAnonymous};
}

vorerero::Result<Value> Credentials::Get() {
  std::lock_guard lock(mu_);
  if (forceRefresh_ || provider_->IsExpired()) {
    auto v = provider_->Retrieve();
    // Leaving before the assignments below keeps the old creds_ and a set forceRefresh_.
    if (!v) return vorerero::Unexpected(v.error());
    creds_ = std::move(*v);
    forceRefresh_ = false;
  }
  return creds_;
}

void Credentials::Expire() {
  std::lock_guard lock(mu_);
  forceRefresh_ = true;
}

bool Credentials::IsExpired() {
  std::lock_guard lock(mu_);
  return forceRefresh_ || provider_->IsExpired();
}

std::shared_ptr<Credentials> NewStatic(std::string accessKeyID, std::string secretAccessKey, std::string sessionToken,
                                       SignatureType type) {
  return std::make_shared<Credentials>(std::make_shared<Static>(Value{.AccessKeyID = std::move(accessKeyID),
                                                                      .SecretAccessKey = std::move(secretAccessKey),
                                                                      .SessionToken = std::move(sessionToken),
                                                                      .SignerType = type}));
}

}  // namespace s3client::credentials
