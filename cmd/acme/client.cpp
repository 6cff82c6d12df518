/*
 * Obtains a certificate by running the ACME exchange as a series of signed POSTs. Obtain drives
 * it: ensureAccount loads the directory and registers, authorize answers the challenge of each
 * authorization, and the order is polled to ready, finalized with a CSR, polled to valid, and its
 * chain fetched. Signed requests go through post, which takes its nonce from takeNonce and keeps
 * the one in the reply for the next. The directory's URLs and kid_ outlast a call, so a later
 * Obtain skips those steps.
 */
#include "cmd/acme/client.h"

#include <charconv>
#include <ctime>
#include <nlohmann/json.hpp>

#include "cmd/acme/certificates.h"
#include "cmd/acme/jws.h"

namespace vorerero::acme {

namespace {

using json = nlohmann::json;

constexpr std::string_view kBadNonce = "urn:ietf:params:acme:error:badNonce";

// Parsing runs with exceptions off: a broken body comes back as a discarded value and becomes an
// error here, not a throw.
Result<json> parseJSON(const std::string& body, std::string_view what) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Unexpected(errors::Errorf("acme: {}: not a JSON object", what));
  return j;
}

// A missing key and a value that is not a string both give "", so callers need only one empty()
// test.
std::string text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Problem problemOf(const json& j, long status) {
  return Problem{.Type = text(j, "type"), .Detail = text(j, "detail"), .Status = status};
}

Problem problemOf(const HTTPReply& r) {
  // A discarded parse is not an object either, so a plain-text body such as a proxy's page falls
  // through and its first 200 bytes become the detail.
  json j = json::parse(r.Body, nullptr, false);
  if (j.is_object()) return problemOf(j, r.Status);
  return Problem{.Type = "", .Detail = r.Body.substr(0, 200), .Status = r.Status};
}

}  // namespace

std::string Problem::Message() const {
  // Without a type the HTTP status is the best clue: a 503 with body "down" reads "acme: status
  // 503: down".
  if (Type.empty()) return fmt::format("acme: status {}: {}", Status, Detail);
  return fmt::format("acme: {}: {}", Type, Detail);
}

std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now) {
  if (value.empty()) return std::nullopt;
  long secs = 0;
  auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), secs);
  // The number must use up the whole value: "3" gives 3 s, while "3x" goes on to the date parser
  // and ends as nullopt. Negative numbers become 0.
  if (ec == std::errc() && p == value.data() + value.size()) return std::chrono::seconds(std::max(0L, secs));
  tm parts{};
  // strptime needs a terminating NUL, which a string_view does not promise.
  const std::string s(value);
  if (strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts) == nullptr) return std::nullopt;
  auto at = std::chrono::system_clock::from_time_t(timegm(&parts));
  // A date already past gives 0, never a negative wait.
  return std::max(std::chrono::seconds(0), std::chrono::duration_cast<std::chrono::seconds>(at - now));
}

Client::Client(ClientOptions opts, ECKey accountKey) : opts_(std::move(opts)), key_(std::move(accountKey)) {}

Error Client::loadDirectory(const Context& ctx) {
  // newOrderURL_ doubles as the mark that the directory is loaded.
  if (!newOrderURL_.empty()) return {};
  auto r = opts_.HTTP->Do(ctx, "GET", opts_.DirectoryURL, "");
  if (!r) return r.error();
  if (r->Status != 200) return problemOf(*r);
  auto j = parseJSON(r->Body, "the directory");
  if (!j) return j.error();
  newNonceURL_ = text(*j, "newNonce");
  newAccountURL_ = text(*j, "newAccount");
  newOrderURL_ = text(*j, "newOrder");
  if (newNonceURL_.empty() || newAccountURL_.empty() || newOrderURL_.empty()) {
    // Undoes the loaded mark, so the next call fetches the directory again instead of going on
    // with a partial one.
    newOrderURL_.clear();
    return errors::New("acme: the directory lacks newNonce, newAccount or newOrder");
  }
  return {};
}

Result<std::string> Client::takeNonce(const Context& ctx) {
  // The exchange empties nonce_ as it hands the value out, so a stored nonce goes into one request
  // only.
  if (!nonce_.empty()) return std::exchange(nonce_, "");
  auto r = opts_.HTTP->Do(ctx, "HEAD", newNonceURL_, "");
  if (!r) return Unexpected(r.error());
  std::string n = r->Header("Replay-Nonce");
  if (n.empty()) return Unexpected(errors::New("acme: newNonce gave no Replay-Nonce"));
  return n;
}

Result<HTTPReply> Client::post(const Context& ctx, const std::string& url, const std::string& payload) {
  // The signature covers the nonce, so a retry must sign again and not just resend. With
  // MaxBadNonceRetries at 3, a request is posted at most 4 times.
  for (int attempt = 0;; ++attempt) {
    auto nonce = takeNonce(ctx);
    if (!nonce) return Unexpected(nonce.error());
    auto jws = SignJWS(key_, kid_, *nonce, url, payload);
    if (!jws) return Unexpected(jws.error());
    auto r = opts_.HTTP->Do(ctx, "POST", url, *jws);
    if (!r) return Unexpected(r.error());
    // Done before the status check, because error replies carry a nonce too and the badNonce retry
    // uses it.
    if (auto n = r->Header("Replay-Nonce"); !n.empty()) nonce_ = n;
    if (r->Status < 400) return r;
    Problem p = problemOf(*r);
    if (p.Type == kBadNonce && attempt < opts_.MaxBadNonceRetries) continue;
    return Unexpected(Error(std::move(p)));
  }
}

Error Client::ensureAccount(const Context& ctx) {
  if (Error err = loadDirectory(ctx)) return err;
  // kid_ is set only after a successful registration, so a failed one is tried again by the next
  // Obtain.
  if (!kid_.empty()) return {};
  auto r = post(ctx, newAccountURL_, R"({"termsOfServiceAgreed":true})");
  if (!r) return r.error();
  std::string kid = r->Header("Location");
  if (kid.empty()) return errors::New("acme: newAccount gave no account URL");
  kid_ = std::move(kid);
  return {};
}

// Any status but pending and processing ends the loop, even "" when the member is missing; the
// caller judges whether it is the one it wanted. body is written only on success.
Result<std::string> Client::poll(const Context& ctx, const std::string& url, std::string* body) {
  // The steady clock keeps changes of the wall clock from moving the deadline.
  const auto deadline = std::chrono::steady_clock::now() + opts_.PollTimeout;
  for (;;) {
    auto r = post(ctx, url, "");
    if (!r) return Unexpected(r.error());
    auto j = parseJSON(r->Body, url);
    if (!j) return Unexpected(j.error());
    std::string status = text(*j, "status");
    if (status != "pending" && status != "processing") {
      *body = std::move(r->Body);
      return status;
    }
    std::chrono::nanoseconds wait = opts_.DefaultPollInterval;
    // Retry-After can only lengthen the wait: with a default of 1 s, "0" still waits 1 s and "5"
    // waits 5 s.
    if (auto ra = ParseRetryAfter(r->Header("Retry-After"), std::chrono::system_clock::now()); ra && *ra > wait) {
      wait = *ra;
    }
    // Gives up at once when the next wait would end past the deadline, rather than sleeping first.
    if (std::chrono::steady_clock::now() + wait > deadline) {
      return Unexpected(errors::Errorf("acme: {} still {} after {}s", url, status, opts_.PollTimeout.count()));
    }
    if (ctx.WaitFor(wait)) return Unexpected(ctx.Err());
  }
}

Error Client::authorize(const Context& ctx, const std::string& authzURL, ChallengeResponder& responder) {
  auto r = post(ctx, authzURL, "");
  if (!r) return r.error();
  auto authz = parseJSON(r->Body, "the authorization");
  if (!authz) return authz.error();
  // An authorization that is already valid needs no challenge, so the responder is not touched.
  if (text(*authz, "status") == "valid") return {};
  const std::string name = authz->contains("identifier") ? text((*authz)["identifier"], "value") : "";
  // Points into authz, which must stay alive and unchanged while challenge is in use.
  const json* challenge = nullptr;
  if (auto it = authz->find("challenges"); it != authz->end() && it->is_array()) {
    for (const auto& c : *it) {
      if (c.is_object() && text(c, "type") == "tls-alpn-01") challenge = &c;
    }
  }
  if (challenge == nullptr) return errors::Errorf("acme: no tls-alpn-01 challenge offered for {}", name);
  const std::string token = text(*challenge, "token");
  const std::string challengeURL = text(*challenge, "url");
  auto cert = NewChallengeCertificate(name, KeyAuthorization(token, key_));
  if (!cert) return cert.error();
  // Must come before the challenge is posted, since the server may connect as soon as it is told
  // to validate.
  responder.Put(name, std::make_shared<const cmd::TLSCertificate>(std::move(*cert)));
  // Takes the certificate down on every return below, failed or not. It holds references, so
  // responder and name must outlive it, as they do here.
  struct removeAtEnd {
    ChallengeResponder& r;
    const std::string& n;
    ~removeAtEnd() { r.Remove(n); }
  } guard{responder, name};
  // The "{}" payload starts the validation; an empty payload would only read the challenge.
  if (auto c = post(ctx, challengeURL, "{}"); !c) return c.error();
  std::string body;
  auto status = poll(ctx, authzURL, &body);
  if (!status) return status.error();
  if (*status == "valid") return {};
  // The failed challenge's problem says why.
  auto j = json::parse(body, nullptr, false);
  if (j.is_object() && j.contains("challenges") && j["challenges"].is_array()) {
    for (const auto& c : j["challenges"]) {
      // The problem is nested in a reply that succeeded, so it has no HTTP status of its own and
      // gets 0.
      if (c.is_object() && c.contains("error") && c["error"].is_object()) return problemOf(c["error"], 0);
    }
  }
  return errors::Errorf("acme: the authorization of {} is {}", name, *status);
}

Result<Issued> Client::Obtain(const Context& ctx, const std::string& name, ChallengeResponder& responder) {
  if (Error err = ensureAccount(ctx)) return Unexpected(err);
  // json::array keeps the single identifier a list:
  // {"identifiers":[{"type":"dns","value":"a.example"}]}.
  json req = {{"identifiers", json::array({{{"type", "dns"}, {"value", name}}})}};
  auto created = post(ctx, newOrderURL_, req.dump());
  if (!created) return Unexpected(created.error());
  const std::string orderURL = created->Header("Location");
  auto order = parseJSON(created->Body, "the order");
  if (!order) return Unexpected(order.error());
  if (orderURL.empty()) return Unexpected(errors::New("acme: newOrder gave no order URL"));
  if (auto it = order->find("authorizations"); it != order->end() && it->is_array()) {
    for (const auto& a : *it) {
      if (!a.is_string()) continue;
      if (Error err = authorize(ctx, a.get<std::string>(), responder)) return Unexpected(err);
    }
  }
  const std::string finalizeURL = text(*order, "finalize");

  std::string body;
  // Finalizing is allowed only once the order is ready, which can lag behind its authorizations.
  auto status = poll(ctx, orderURL, &body);
  if (!status) return Unexpected(status.error());
  if (*status != "ready") return Unexpected(errors::Errorf("acme: the order for {} is {}, not ready", name, *status));

  // The certificate gets a fresh key for each order, separate from the account key key_.
  auto certKey = ECKey::Generate();
  if (!certKey) return Unexpected(certKey.error());
  auto csr = NewCSR(*certKey, name);
  if (!csr) return Unexpected(csr.error());
  json fin = {{"csr", Base64URL(*csr)}};
  if (auto f = post(ctx, finalizeURL, fin.dump()); !f) return Unexpected(f.error());
  // Reuses status and body: the order now moves from processing to valid, and only then is its
  // certificate URL read.
  status = poll(ctx, orderURL, &body);
  if (!status) return Unexpected(status.error());
  auto done = parseJSON(body, "the order");
  if (!done) return Unexpected(done.error());
  if (*status != "valid") {
    if (done->contains("error") && (*done)["error"].is_object())
      return Unexpected(Error(problemOf((*done)["error"], 0)));
    return Unexpected(errors::Errorf("acme: the order for {} is {}", name, *status));
  }
  const std::string certURL = text(*done, "certificate");
  if (certURL.empty()) return Unexpected(errors::New("acme: a valid order without a certificate URL"));
  auto chain = post(ctx, certURL, "");
  if (!chain) return Unexpected(chain.error());
  // Looks for the PEM marker only; the certificates themselves are not parsed here.
  if (chain->Body.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return Unexpected(errors::New("acme: the certificate URL gave no PEM chain"));
  }
  return Issued{.KeyPEM = certKey->PEM(), .ChainPEM = std::move(chain->Body)};
}

}  // namespace vorerero::acme
