// Test helpers of the authentication package: an IAM service that knows a
// few keys, requests signed by the S3 client as the server receives them.
#pragma once

#include <gtest/gtest.h>

#include <map>

#include "cmd/auth/credential_context.h"
#include "cmd/auth/iam_services.h"
#include "s3client/pkg/http/request.h"

namespace vorerero::cmd::testing {

// AWS's documentation key pair.
inline constexpr std::string_view kExampleKey = "AKIAIOSFODNN7EXAMPLE";
inline constexpr std::string_view kExampleSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

struct knownKey {
  std::string secret;
  std::string user;
  bool active = true;
};

// Installs an IAM service with the given keys for the life of the value.
class FakeIAM {
 public:
  explicit FakeIAM(std::map<std::string, knownKey> keys) : saved_(globalIAMServices()), keys_(std::move(keys)) {
    globalIAMServices().getAccessKeyUser = [this](const Context&, const std::string& ak) -> Result<keyOwner> {
      ++lookups;
      if (lookupFailure) return Unexpected(lookupFailure);
      auto it = keys_.find(ak);
      if (it == keys_.end()) return Unexpected(errNoSuchAccessKey);
      return keyOwner{.AccessKeyID = ak,
                      .SecretAccessKey = it->second.secret,
                      .UserName = it->second.user,
                      .Active = it->second.active};
    };
    globalIAMServices().isAllowed = [this](const Context&, const iam::policy::Args& a) -> Result<bool> {
      lastIAM = a;
      if (decisionFailure) return Unexpected(decisionFailure);
      return allow;
    };
    globalIAMServices().isS3Allowed = [this](const Context&, const policy::Args& a) -> Result<bool> {
      lastS3 = a;
      if (decisionFailure) return Unexpected(decisionFailure);
      return allowAnonymous;
    };
    globalIAMServices().userLoginSignature = [this](const std::string& user) -> Result<std::string> {
      auto it = passwords.find(user);
      if (it == passwords.end()) return Unexpected(errors::New("The user does not exist"));
      return it->second;
    };
  }
  ~FakeIAM() { globalIAMServices() = saved_; }
  FakeIAM(const FakeIAM&) = delete;
  FakeIAM& operator=(const FakeIAM&) = delete;

  bool allow = true;
  bool allowAnonymous = false;
  // When set, every key look-up (or decision) fails with it.
  Error lookupFailure;
  Error decisionFailure;
  int lookups = 0;
  std::optional<iam::policy::Args> lastIAM;
  std::optional<policy::Args> lastS3;
  std::map<std::string, std::string> passwords;  // user -> login signature

 private:
  iamServices saved_;
  std::map<std::string, knownKey> keys_;
};

// The request as the HTTP server hands it on.
inline http::Request fromClient(const s3client::http::Request& c) {
  http::Request r;
  r.Method = c.Method;
  r.URL.Path = c.Url.Path.empty() ? "/" : c.Url.Path;
  r.URL.RawPath = c.Url.EscapedPath().empty() ? "/" : c.Url.EscapedPath();
  r.URL.RawQuery = c.Url.RawQuery;
  for (const auto& [k, values] : c.Headers) {
    if (http::CanonicalHeaderKey(k) == "Host") continue;
    for (const auto& v : values) http::HeaderAdd(r.Header, k, v);
  }
  r.Host = c.HostAddr();
  r.ContentLength = c.ContentLength;
  r.Body = c.Body;
  return r;
}

// The credentials the credential-mapping middleware stores.
inline void storeCredential(http::Request& r, std::string_view key, std::string_view secret) {
  r.Ctx = Context::WithValue(r.Ctx, authContextKey,
                             auth::Credentials{.AccessKey = std::string(key), .SecretKey = std::string(secret)});
}

inline s3client::http::Request clientRequest(std::string method, const std::string& url) {
  s3client::http::Request c;
  c.Method = std::move(method);
  auto u = s3client::http::ParseURL(url);
  EXPECT_TRUE(u) << url;
  if (u) c.Url = *u;
  return c;
}

}  // namespace vorerero::cmd::testing
