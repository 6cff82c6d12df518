/*
 * Gets access tokens for a service account by signing a short-lived JWT with the account's key and
 * trading it at the token endpoint. ParseServiceAccountKey supplies the key, SignJWT the
 * assertion, and TokenSource::fetch makes the exchange. TokenSource::Token caches the result under
 * one mutex and lets one caller at a time fetch, while others use the current token or wait. The
 * network call runs without the mutex.
 */
#include "cmd/gateway/gcs/service_account.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "pkg/base/encoding.h"
#include "s3client/pkg/http/url.h"

namespace vorerero::cmd::gcs {

namespace http = s3client::http;

namespace {

// The longest part of a token reply the source reads.
constexpr int64_t kMaxTokenReply = int64_t{64} * 1024;

// A JWT's parts use the URL alphabet without padding.
std::string base64URL(std::string_view bytes) {
  return encoding::Base64Encode(bytes, encoding::Base64Alphabet::kURL, encoding::Padding::kRaw);
}

Result<std::string> signRS256(const std::string& pem, std::string_view data) {
  // gcsToObjectError looks for this text to report an authentication failure, so the wording must
  // stay in step with it.
  const Error badKey = errors::New("private key should be a PEM or plain PKCS1 or PKCS8; parse error");
  // The BIO reads pem's memory in place, so pem must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return Unexpected(badKey);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  // Another kind of key may load well enough, but it cannot produce the RS256 signature the header
  // promises.
  if (!pkey || EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_RSA) return Unexpected(badKey);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t n = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  // With a null output, EVP_DigestSign only stores the largest signature size in n; the second
  // call signs.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &n, in, data.size()) != 1) {
    return Unexpected(errors::New("oauth2: RS256 signing failed"));
  }
  std::string sig(n, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &n, in, data.size()) != 1) {
    return Unexpected(errors::New("oauth2: RS256 signing failed"));
  }
  // The second call sets n to the length actually written, which may be less than the size first
  // reported.
  sig.resize(n);
  return sig;
}

// Escapes all but unreserved characters, so the colons of the grant type cannot be misread in the
// form.
std::string formEscape(std::string_view s) { return http::Escape(s, http::IsUnreserved); }

}  // namespace

Result<ServiceAccountKey> ParseServiceAccountKey(std::string_view json) {
  try {
    auto j = nlohmann::json::parse(json);
    if (!j.is_object()) return Unexpected(errors::New("google: credentials are not a JSON object"));
    // A field that is absent or no string reads as empty and raises no error here; a missing
    // private key shows up only when signing.
    auto text = [&](const char* name) {
      return j.contains(name) && j[name].is_string() ? j[name].get<std::string>() : "";
    };
    ServiceAccountKey key{.ProjectID = text("project_id"),
                          .ClientEmail = text("client_email"),
                          .PrivateKeyID = text("private_key_id"),
                          .PrivateKey = text("private_key"),
                          .TokenURI = text("token_uri")};
    // Filled in at once because the address is used twice: as the assertion's audience and as the
    // request's target.
    if (key.TokenURI.empty()) key.TokenURI = std::string(kDefaultTokenURI);
    return key;
  } catch (const nlohmann::json::exception& e) {
    // The parser's message quotes no input beyond a position.
    return Unexpected(errors::Errorf("google: credentials are not valid JSON: {}", e.what()));
  }
}

Result<std::string> SignJWT(const ServiceAccountKey& key, std::string_view scope, int64_t issuedAt) {
  nlohmann::json header = {{"alg", "RS256"}, {"typ", "JWT"}};
  if (!key.PrivateKeyID.empty()) header["kid"] = key.PrivateKeyID;
  // The assertion is valid for an hour: issued at 1000, it expires at 4600.
  nlohmann::json claims = {{"iss", key.ClientEmail},
                           {"scope", std::string(scope)},
                           {"aud", key.TokenURI},
                           {"iat", issuedAt},
                           {"exp", issuedAt + 3600}};
  std::string signingInput = base64URL(header.dump()) + "." + base64URL(claims.dump());
  VORERERO_TRY(std::string sig, signRS256(key.PrivateKey, signingInput));
  // Must reuse the very string that was signed: encoding the header or claims again could change
  // bytes and void the signature.
  return signingInput + "." + base64URL(sig);
}

TokenSource::TokenSource(ServiceAccountKey key, std::string scope, std::shared_ptr<http::RoundTripper> transport,
                         Clock now)
    : key_(std::move(key)), scope_(std::move(scope)), transport_(std::move(transport)), now_(std::move(now)) {}

// Returns the cached token until its renewal time. After that one caller fetches, and the others
// get the old token while it is usable or wait. When a fetch fails, a woken waiter finds the flag
// clear and tries the fetch itself.
Result<std::string> TokenSource::Token(const Context& ctx) {
  // Declared before the lock, so it is dropped after the lock is released:
  // its callback takes the lock.
  OnDoneRegistration wake;
  bool waking = false;
  std::unique_lock lock(mu_);
  for (;;) {
    // Read anew on each pass, as waiting takes time and the token may have lapsed meanwhile.
    const auto now = now_();
    if (!token_.empty() && now < renewAt_) return token_;
    // Leaves the loop with the lock held, so no second caller can slip in before fetching_ is set.
    if (!fetching_) break;
    // Another request is fetching: the current token serves until it lapses.
    if (usable(now)) return token_;
    if (Error err = ctx.Err(); err) return Unexpected(errors::Errorf("oauth2: waiting for a token: {}", err));
    if (!waking) {
      // The callback takes the same mutex, so registering it under the lock could deadlock if the
      // context is already done. Things may change while unlocked, hence the new pass instead of
      // going straight to the wait.
      lock.unlock();
      // Taking and releasing the mutex before notifying closes a gap: a caller that has checked
      // ctx.Err() but does not wait yet still holds it, so the wake-up cannot come too early and
      // be lost.
      wake = ctx.OnDone([this] {
        { std::lock_guard l(mu_); }
        fetchDone_.notify_all();
      });
      lock.lock();
      waking = true;
      continue;
    }
    fetchDone_.wait(lock);
  }
  fetching_ = true;
  // Clears the flag and wakes the waiters however the fetch ends, a throw
  // included: a flag left set would make every later caller wait for a
  // fetch that never finishes.
  struct fetchGuard {
    TokenSource& src;
    std::unique_lock<std::mutex>& lock;
    ~fetchGuard() {
      // The lock is free if fetch threw and held on a normal return, so it is taken only when
      // needed.
      if (!lock.owns_lock()) lock.lock();
      src.fetching_ = false;
      src.fetchDone_.notify_all();
    }
  } guard{*this, lock};
  // Released for the network call, so that other callers can go on using the current token.
  lock.unlock();
  auto got = fetch(ctx);
  lock.lock();
  // A failed fetch leaves the old token and its times as they were.
  if (got) {
    token_ = std::move(got->token);
    renewAt_ = got->renewAt;
    expiresAt_ = got->expiresAt;
  }
  // A failed early renewal stays hidden as long as the old token is usable; the caller sees the
  // error only after that.
  if (got || usable(now_())) return token_;
  return Unexpected(got.error());
}

// Reads no cached token state and returns its result for Token to store, which is why it can run
// without the lock.
Result<TokenSource::fetched> TokenSource::fetch(const Context& ctx) {
  // Taken before the request, so the lifetime counts from before the server issued the token and
  // the time in transit errs on the early side.
  const auto now = now_();
  const int64_t iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  VORERERO_TRY(std::string assertion, SignJWT(key_, scope_, iat));
  VORERERO_TRY(http::URL url, http::ParseURL(key_.TokenURI));
  http::Request req;
  req.Method = "POST";
  req.Url = url;
  req.Ctx = ctx;
  req.Headers["Content-Type"] = {"application/x-www-form-urlencoded"};
  std::string form =
      "grant_type=" + formEscape("urn:ietf:params:oauth:grant-type:jwt-bearer") + "&assertion=" + formEscape(assertion);
  req.ContentLength = static_cast<int64_t>(form.size());
  req.Body = std::make_shared<io::StringReader>(std::move(form));
  auto resp = transport_->RoundTrip(req);
  if (!resp) return Unexpected(errors::Errorf("oauth2: cannot fetch token: {}", resp.error()));
  // A longer reply is cut at the limit, and the parser gets what was read.
  io::LimitReader limited(*resp->Body, kMaxTokenReply);
  auto body = io::ReadAll(limited);
  (void)resp->Body->Close();
  if (!body) return Unexpected(errors::Errorf("oauth2: cannot fetch token: {}", body.error()));
  try {
    auto j = nlohmann::json::parse(*body);
    // Checked after parsing, because the error's details are in the JSON. A failure page that is
    // not JSON goes to the catch, which still reports the status.
    if (resp->StatusCode < 200 || resp->StatusCode > 299) {
      // The error word and description only: the reply never holds the key.
      std::string word = j.is_object() ? j.value("error", std::string()) : std::string();
      std::string desc = j.is_object() ? j.value("error_description", std::string()) : std::string();
      // The error word ends up in the message, where gcsToObjectError searches for
      // "invalid_grant".
      return Unexpected(errors::Errorf("oauth2: cannot fetch token: {}: {} {}", resp->Status, word, desc));
    }
    std::string token = j.value("access_token", std::string());
    const int64_t lifetime = j.value("expires_in", int64_t{3600});
    if (token.empty()) return Unexpected(errors::New("oauth2: server response missing access_token"));
    // Renewed a quarter of its life early (at most a minute), so no request
    // carries a token about to lapse.
    const int64_t margin = std::min<int64_t>(60, lifetime / 4);
    return fetched{.token = std::move(token),
                   .renewAt = now + std::chrono::seconds(lifetime - margin),
                   .expiresAt = now + std::chrono::seconds(lifetime)};
  } catch (const nlohmann::json::exception&) {
    // Valid JSON of an unexpected shape lands here too, such as an array with status 200 or an
    // "expires_in" that is a string.
    return Unexpected(errors::Errorf("oauth2: cannot fetch token: {}: reply is not JSON", resp->Status));
  }
}

}  // namespace vorerero::cmd::gcs
