// The client's protocol against a scripted certificate authority: the
// order of requests, jwk then kid, POST-as-GET, badNonce retries, polling,
// and problem documents as errors.
#include "cmd/acme/client.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "cmd/acme/jws.h"
#include "pkg/base/encoding.h"

namespace vorerero::acme {
namespace {

using json = nlohmann::json;

// One request as the CA received it, with the JWS parts decoded. header stays null for GET and
// HEAD, which a script can use to tell them from a POST.
struct Seen {
  std::string method, url;
  json header;  // of a POST
  std::string payload;
};

// A CA with one order for one name; each handler may be replaced.
class ScriptedCA final : public Transport {
 public:
  // Every request in order of arrival; its size also numbers the nonces handed out.
  std::vector<Seen> seen;
  int badNonces = 0;     // POSTs answered badNonce before the next succeeds
  int pendingPolls = 1;  // polls of the authorization that stay pending
  // Asked first for each request. A reply with Status 0, as HTTPReply{} is here, means "not mine"
  // and leaves the request to the default script.
  std::function<HTTPReply(const Seen&)> override;
  std::string certPEM = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  std::string challengeSeenCert;  // the responder's certificate when the challenge was posted

  Result<HTTPReply> Do(const Context&, std::string_view method, const std::string& url,
                       const std::string& body) override {
    Seen s{std::string(method), url, {}, {}};
    if (method == "POST") {
      auto j = json::parse(body);
      s.header = json::parse(unb64(j["protected"]));
      s.payload = unb64(j["payload"]);
    }
    seen.push_back(s);
    HTTPReply r = reply(s);
    // Added to every reply, scripted errors included, and unique because seen has just grown: the
    // first reply carries "n1", the second "n2".
    r.Headers.emplace_back("Replay-Nonce", "n" + std::to_string(seen.size()));
    return r;
  }

  // Called while the challenge POST is being answered, so a test can sample the responder at that
  // very moment.
  std::function<std::string()> responderCert;

 private:
  static std::string unb64(const std::string& s) {
    return *encoding::Base64Decode(s, encoding::Base64Alphabet::kURL, encoding::Padding::kRaw);
  }
  static HTTPReply ok(const json& body, long status = 200) { return HTTPReply{status, {}, body.dump()}; }

  // The directory and nonce URLs are matched before badNonces is looked at, so only POSTs use up
  // that count. With badNonces at 2, the account request is refused twice and accepted the third
  // time.
  HTTPReply reply(const Seen& s) {
    if (override) {
      HTTPReply r = override(s);
      if (r.Status != 0) return r;
    }
    if (s.url == "https://ca/dir") {
      return ok(
          {{"newNonce", "https://ca/nonce"}, {"newAccount", "https://ca/acct"}, {"newOrder", "https://ca/order"}});
    }
    if (s.url == "https://ca/nonce") return HTTPReply{200, {}, ""};
    if (badNonces > 0) {
      --badNonces;
      return ok({{"type", "urn:ietf:params:acme:error:badNonce"}, {"detail", "stale"}}, 400);
    }
    if (s.url == "https://ca/acct") {
      HTTPReply r = ok({{"status", "valid"}}, 201);
      r.Headers.emplace_back("Location", "https://ca/acct/7");
      return r;
    }
    if (s.url == "https://ca/order") {
      // Without this reset a second Obtain would find its authorization already validated and its
      // order already valid.
      challengePosted = finalized = false;  // a fresh order
      HTTPReply r =
          ok({{"status", "pending"}, {"authorizations", {"https://ca/authz/1"}}, {"finalize", "https://ca/finalize/1"}},
             201);
      r.Headers.emplace_back("Location", "https://ca/order/1");
      return r;
    }
    if (s.url == "https://ca/authz/1") {
      std::string status = "pending";
      // Pending until the challenge is posted. Then, with pendingPolls at 1, the first poll sees 1
      // > 0 and stays pending, and the second sees 0 > 0 and turns valid. The count is not reset
      // by a new order, so a later one turns valid on its first poll.
      if (challengePosted) status = pendingPolls-- > 0 ? "pending" : "valid";
      // http-01 comes first in the list, so the client has to choose by type and not by position.
      HTTPReply r = ok({{"status", status},
                        {"identifier", {{"type", "dns"}, {"value", "s3.vorerero.test"}}},
                        {"challenges",
                         {{{"type", "http-01"}, {"url", "https://ca/chall/h"}, {"token", "x"}},
                          {{"type", "tls-alpn-01"}, {"url", "https://ca/chall/1"}, {"token", "tok"}}}}});
      // A zero must not shorten the client's wait, which stays at its 1 ms default.
      r.Headers.emplace_back("Retry-After", "0");
      return r;
    }
    if (s.url == "https://ca/chall/1") {
      challengePosted = true;
      if (responderCert) challengeSeenCert = responderCert();
      return ok({{"status", "processing"}});
    }
    if (s.url == "https://ca/order/1") {
      // Goes straight to ready without checking that the authorization is valid, and names the
      // certificate URL even before finalize.
      return ok({{"status", finalized ? "valid" : "ready"}, {"certificate", "https://ca/cert/1"}});
    }
    if (s.url == "https://ca/finalize/1") {
      finalized = true;
      return ok({{"status", "processing"}});
    }
    if (s.url == "https://ca/cert/1") return HTTPReply{200, {}, certPEM};
    return ok({{"type", "urn:ietf:params:acme:error:malformed"}, {"detail", "no such URL"}}, 404);
  }
  bool challengePosted = false;
  bool finalized = false;
};

// live holds what is being served at the moment, so an empty map after Obtain shows that the
// client cleaned up.
class recordingResponder final : public ChallengeResponder {
 public:
  std::map<std::string, std::shared_ptr<const cmd::TLSCertificate>> live;
  int puts = 0;
  void Put(const std::string& name, std::shared_ptr<const cmd::TLSCertificate> cert) override {
    ++puts;
    live[name] = std::move(cert);
  }
  void Remove(const std::string& name) override { live.erase(name); }
};

class ClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<ScriptedCA> ca = std::make_shared<ScriptedCA>();
  recordingResponder responder;
  // Reads ca when called, so a test that swaps the CA must do so first. The 1 ms interval keeps
  // polling quick, and 3 retries leave room for the two refusals of the first test.
  Client newClient() {
    return Client(ClientOptions{.DirectoryURL = "https://ca/dir",
                                .HTTP = ca,
                                .PollTimeout = std::chrono::seconds(5),
                                .DefaultPollInterval = std::chrono::milliseconds(1),
                                .MaxBadNonceRetries = 3},
                  *ECKey::Generate());
  }
};

TEST_F(ClientTest, ObtainsAChainWithTheRequestsOfTheProtocol) {
  ca->badNonces = 2;
  // Captures the fixture by reference, so it reports the responder's state at the time of the
  // challenge and not of this line.
  ca->responderCert = [&] { return responder.live.contains("s3.vorerero.test") ? "up" : ""; };
  Client c = newClient();
  auto issued = c.Obtain(Context::Background(), "s3.vorerero.test", responder);
  ASSERT_TRUE(issued.has_value()) << issued.error().Message();
  EXPECT_EQ(issued->ChainPEM, ca->certPEM);
  EXPECT_TRUE(issued->KeyPEM.find("PRIVATE KEY") != std::string::npos);
  EXPECT_EQ(c.AccountURL(), "https://ca/acct/7");
  // The challenge certificate was up when the CA was told to validate,
  // and is gone after.
  EXPECT_EQ(ca->challengeSeenCert, "up");
  EXPECT_TRUE(responder.live.empty());

  // insert reports false for a nonce seen before, which is how reuse is caught below.
  std::set<std::string> usedNonces;
  for (const auto& s : ca->seen) {
    if (s.method != "POST") continue;
    SCOPED_TRACE(s.url);
    // The URL inside the signed header must match the one posted to, as RFC 8555 requires.
    EXPECT_EQ(s.header["url"], s.url);
    // Every nonce once; the account request alone carries the key.
    EXPECT_TRUE(usedNonces.insert(s.header["nonce"].get<std::string>()).second);
    // Holds for all three account POSTs: the two refused ones are signed again while no account
    // URL is known yet.
    if (s.url == "https://ca/acct") {
      EXPECT_TRUE(s.header.contains("jwk"));
      EXPECT_EQ(json::parse(s.payload)["termsOfServiceAgreed"], true);
    } else {
      EXPECT_EQ(s.header["kid"], "https://ca/acct/7");
      EXPECT_FALSE(s.header.contains("jwk"));
    }
    // Reads are POST-as-GET: the empty payload.
    if (s.url.starts_with("https://ca/authz/") || s.url.starts_with("https://ca/order/") ||
        s.url.starts_with("https://ca/cert/")) {
      EXPECT_EQ(s.payload, "");
    }
    // An empty payload here would read the challenge without starting it.
    if (s.url == "https://ca/chall/1") {
      EXPECT_EQ(s.payload, "{}");
    }
    if (s.url == "https://ca/finalize/1") {
      EXPECT_TRUE(json::parse(s.payload).contains("csr"));
    }
    if (s.url == "https://ca/order") {
      EXPECT_EQ(json::parse(s.payload)["identifiers"][0], json({{"type", "dns"}, {"value", "s3.vorerero.test"}}));
    }
  }
  // One newNonce at the start; every later nonce came from a reply,
  // including the ones of the badNonce answers.
  int heads = 0;
  // The directory's reply carries a nonce as well, but the client does not take it, so one HEAD is
  // still needed.
  for (const auto& s : ca->seen) heads += s.method == "HEAD" ? 1 : 0;
  EXPECT_EQ(heads, 1);
  // A second order reuses the account.
  size_t before = ca->seen.size();
  // seen keeps growing over both runs, so before marks where the requests of the second one start.
  ASSERT_TRUE(c.Obtain(Context::Background(), "s3.vorerero.test", responder).has_value());
  for (size_t i = before; i < ca->seen.size(); ++i) EXPECT_NE(ca->seen[i].url, "https://ca/acct");
}

// Each script answers the request it wants to fail and passes on the rest. The expected text is
// the whole message, so the type, the detail and the "acme: " prefix are all checked.
TEST_F(ClientTest, ProblemsBecomeErrorsWithTypeAndDetail) {
  struct Case {
    std::string name;
    std::function<HTTPReply(const Seen&)> script;
    std::string want;
  } cases[] = {
      {"refused order",
       [](const Seen& s) {
         // The directory, nonce and account requests pass, so the failure comes from newOrder
         // itself.
         if (s.url != "https://ca/order") return HTTPReply{};
         return HTTPReply{403, {}, R"({"type":"urn:ietf:params:acme:error:rejectedIdentifier","detail":"no"})"};
       },
       "acme: urn:ietf:params:acme:error:rejectedIdentifier: no"},
      {"badNonce past the retries",
       [](const Seen& s) {
         // Every POST is refused. The account request is sent 4 times (1 and 3 retries), and then
         // the last problem is returned.
         if (s.method != "POST") return HTTPReply{};
         return HTTPReply{400, {}, R"({"type":"urn:ietf:params:acme:error:badNonce","detail":"stale"})"};
       },
       "acme: urn:ietf:params:acme:error:badNonce: stale"},
      {"failed validation",
       [](const Seen& s) {
         // The authorization is invalid from its first read. The client stops early only on valid,
         // so it still puts up the certificate, posts the challenge, and polls once before it
         // finds the nested error.
         if (s.url != "https://ca/authz/1" || s.header.is_null()) return HTTPReply{};
         return HTTPReply{
             200,
             {},
             json({{"status", "invalid"},
                   {"identifier", {{"type", "dns"}, {"value", "s3.vorerero.test"}}},
                   {"challenges",
                    {{{"type", "tls-alpn-01"},
                      {"url", "https://ca/chall/1"},
                      {"token", "tok"},
                      {"error", {{"type", "urn:ietf:params:acme:error:connection"}, {"detail", "refused"}}}}}}})
                 .dump()};
       },
       "acme: urn:ietf:params:acme:error:connection: refused"},
      {"no directory",
       [](const Seen& s) {
         // A body that is not JSON: the message falls back to the status and the raw text.
         if (s.url != "https://ca/dir") return HTTPReply{};
         return HTTPReply{503, {}, "down"};
       },
       "acme: status 503: down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh CA for each case keeps flags and counts from carrying over. The responder is shared
    // by the cases, so each must leave it empty.
    ca = std::make_shared<ScriptedCA>();
    ca->override = c.script;
    Client client = newClient();
    auto issued = client.Obtain(Context::Background(), "s3.vorerero.test", responder);
    ASSERT_FALSE(issued.has_value());
    EXPECT_EQ(issued.error().Message(), c.want);
    // Matters most for the failed validation, the case where a certificate was put up before the
    // error.
    EXPECT_TRUE(responder.live.empty());
  }
}

TEST(RetryAfter, SecondsOrAnHTTPDate) {
  // The dates below are read against this instant: 22:13:50 is 30 s later, and 22:00:00 is 800 s
  // earlier and so becomes 0.
  const auto now = std::chrono::system_clock::from_time_t(1'700'000'000);  // 2023-11-14 22:13:20 GMT
  EXPECT_EQ(ParseRetryAfter("3", now), std::chrono::seconds(3));
  EXPECT_EQ(ParseRetryAfter("Tue, 14 Nov 2023 22:13:50 GMT", now), std::chrono::seconds(30));
  EXPECT_EQ(ParseRetryAfter("Tue, 14 Nov 2023 22:00:00 GMT", now), std::chrono::seconds(0));
  EXPECT_EQ(ParseRetryAfter("", now), std::nullopt);
  EXPECT_EQ(ParseRetryAfter("soon", now), std::nullopt);
}

}  // namespace
}  // namespace vorerero::acme
