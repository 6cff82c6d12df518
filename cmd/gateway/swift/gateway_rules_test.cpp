// The gateway's rules that need no Swift: metadata translation, large-object
// ETags and ids, error mapping, the container merge, the transport and the
// token renewal on a 401.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "cmd/errors/api_error_values.h"
#include "cmd/errors/object_api_errors.h"
#include "cmd/gateway/swift/auth.h"
#include "cmd/gateway/swift/connection.h"
#include "cmd/gateway/swift/metadata.h"
#include "cmd/gateway/swift/multi_region.h"
#include "cmd/gateway/swift/object_errors.h"
#include "cmd/gateway/swift/swift_client_errors.h"
#include "cmd/gateway/swift/swift_gateway.h"
#include "cmd/gateway/swift/transport.h"
#include "cmd/gateway/testing/upload_data.h"
#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"
#include "pkg/base/io.h"

namespace vorerero::cmd::swift {
namespace {

namespace http = s3client::http;

// The mapped error's record of type T, copied out (none when absent).
template <class T>
std::optional<T> mapped(const Error& err, std::string_view bucket = {}, std::string_view object = {}) {
  // Kept in a local because the pointer taken next refers into this error; the record is copied
  // out before e goes.
  Error e = swiftToObjectError(err, bucket, object);
  const T* r = errors::As<T>(e);
  return r ? std::optional<T>(*r) : std::nullopt;
}

// Checks both directions of the translation, the second starting from the output of the first plus
// headers a Swift reply adds.
TEST(SwiftMetadataTest, S3MetadataBecomesSwiftHeadersAndBack) {
  const Metadata s3 = {{"X-Amz-Meta-Color", "red"}, {"Content-Type", "text/plain"}, {"Expires", "never"},
                       {"Content-Length", "5"},     {"X-Storage-Policy", "gold"},   {"cache-control", "no-cache"}};
  // Six entries go in and four come out: Expires and Content-Length are dropped, the user metadata
  // prefix changes, and cache-control gets its canonical spelling.
  Headers h = s3ToSwiftMeta(s3);
  EXPECT_EQ(h, (Headers{{"X-Object-Meta-Color", "red"},
                        {"Content-Type", "text/plain"},
                        {"X-Storage-Policy", "gold"},
                        {"Cache-Control", "no-cache"}}));
  // Content-Length is not sent to Swift but must come back from it, so it is added here as a reply
  // would carry it.
  h["Content-Length"] = "5";
  h["X-Object-Manifest"] = "c_segments/id/";
  h["X-Trans-Id"] = "tx";
  Metadata back = swiftPropertiesToS3Meta(h);
  EXPECT_EQ(back["x-amz-meta-Color"], "red");
  EXPECT_EQ(back["Content-Length"], "5");
  // The manifest header has to survive the way back: its value is what names the segments of a
  // large object.
  EXPECT_EQ(back["X-Object-Manifest"], "c_segments/id/");
  // X-Trans-Id belongs to Swift's own reply and must not surface as object metadata.
  EXPECT_FALSE(back.contains("X-Trans-Id"));
}

// The ETag follows the S3 multipart form: the MD5 of the parts' raw digests joined in order, then
// a dash and the number of parts.
TEST(SwiftMetadataTest, LargeObjectETagsHashTheDecodedSegmentHashes) {
  const std::string a = encoding::HexEncode(digest::MD5("a"));
  const std::string b = encoding::HexEncode(digest::MD5("b"));
  const std::string c = encoding::HexEncode(digest::MD5("c"));
  std::vector<ObjectRecord> three(3);
  three[0].Hash = a;
  three[1].Hash = b;
  three[2].Hash = c;
  // Three hashes decode to 3 x 16 = 48 bytes, and those are hashed. Hashing the 96 hex characters
  // instead would give a different ETag.
  EXPECT_EQ(largeObjectPartListToS3Etag(three),
            encoding::HexEncode(digest::MD5(digest::MD5("a") + digest::MD5("b") + digest::MD5("c"))) + "-3");
  // An empty list is no error: it hashes zero bytes and counts zero parts.
  EXPECT_EQ(largeObjectPartListToS3Etag({}), encoding::HexEncode(digest::MD5("")) + "-0");
  std::vector<ObjectRecord> odd(1);
  odd[0].Hash = "abzz";  // decoding stops at the first pair that is not hex
  // The pair "ab" gives the byte 0xab and "zz" ends the decoding, so one byte is hashed. The
  // record still counts, hence "-1", and no error is raised.
  EXPECT_EQ(largeObjectPartListToS3Etag(odd), encoding::HexEncode(digest::MD5("\xab")) + "-1");
}

TEST(SwiftMetadataTest, IdsAndSegmentNames) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = generateUploadID();
    ASSERT_EQ(id.size(), 58u);
    // The id becomes part of object paths, where a slash would split it. The cast is needed
    // because isalnum is undefined for negative char values.
    for (char ch : id) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << id;
    seen.insert(std::move(id));
  }
  // A set drops duplicates, so a size of 200 means that no id came twice.
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(partSegmentName("id", 1), "id/00000000");
  // Part numbers start at 1 and segment names at 0, so part 12 becomes 11, in decimal and padded
  // to eight digits. The padding makes name order equal part order; without it "10" would sort
  // before "2", and Swift joins the segments of a dynamic large object in name order.
  EXPECT_EQ(partSegmentName("id", 12), "id/00000011");
  auto split = objectManifestToBucketAndPrefix("b_segments/id/");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->first, "b_segments");
  // The prefix keeps its trailing slash, so a listing by it matches this id only and not a longer
  // one that starts the same.
  EXPECT_EQ(split->second, "id/");
  EXPECT_FALSE(objectManifestToBucketAndPrefix("no-slash")) << "fails cleanly";
}

TEST(SwiftErrorsTest, ClientErrorsMapToObjectLayerErrors) {
  // An empty Error means success and has to stay empty through the mapping.
  EXPECT_FALSE(swiftToObjectError(Error(), "b", "o"));
  EXPECT_TRUE(mapped<OperationTimedOut>(ErrTimeout, "b"));
  // A bucket error carries the bucket alone, with the object left empty.
  EXPECT_EQ(mapped<BucketNotEmpty>(ErrContainerNotEmpty, "b"), (BucketNotEmpty{"b", ""}));
  EXPECT_EQ(mapped<AccessDenied>(ErrForbidden, "b", "o"), AccessDenied{});
  EXPECT_EQ(swiftToObjectError(ErrAuthorizationFailed), errAuthenticationFailed);
  EXPECT_TRUE(mapped<PartTooBig>(ErrTooLargeObject));
  EXPECT_EQ(mapped<ObjectNotFound>(ErrObjectNotFound, "b", "o"), (ObjectNotFound{"b", "o"}));
  // Without a bucket the object name is dropped too, so both fields end up empty.
  EXPECT_EQ(mapped<ObjectNotFound>(ErrObjectNotFound, "", "o"), (ObjectNotFound{"", ""}));
  EXPECT_TRUE(mapped<InvalidETag>(ErrObjectCorrupted));
  // The object "o" is given but not reported, since the container is what was not found.
  EXPECT_EQ(mapped<BucketNotFound>(ErrContainerNotFound, "b", "o"), (BucketNotFound{"b", ""}));
  EXPECT_TRUE(mapped<BucketNameInvalid>(ErrBadRequest, "b"));
  // Rate limiting has no object-layer counterpart here and passes through as it came, like the 500
  // below.
  EXPECT_EQ(swiftToObjectError(ErrRateLimit, "b"), ErrRateLimit);
  const Error other = statusError(500, true, "GET", "/x");
  EXPECT_EQ(swiftToObjectError(other, "b"), other);
  // The flag tells whether the request was for an object: the same 404 means a missing object when
  // it is true and a missing container when it is false.
  EXPECT_EQ(statusError(404, true, "GET", "/c/o"), ErrObjectNotFound);
  EXPECT_EQ(statusError(404, false, "HEAD", "/c"), ErrContainerNotFound);
}

TEST(SwiftRegionsTest, ProvidersRegionsAndTheContainerMerge) {
  EXPECT_EQ(resolveSwiftProvider("https://identity.api.rackspacecloud.com/v2.0"), "rackspace");
  // The provider is read from the host, with the port and path playing no part in the match.
  EXPECT_EQ(resolveSwiftProvider("https://ops.elastx.cloud:5000/v3"), "elastx");
  EXPECT_EQ(resolveSwiftProvider("http://127.0.0.1:5000/v3"), "unknown");
  EXPECT_EQ(providerRegions("rackspace").size(), 6u);
  // With an unknown provider there is no region list to check against, so any name is accepted.
  EXPECT_TRUE(isRegionValid("anything", "unknown"));
  EXPECT_TRUE(isRegionValid("LON", "rackspace"));
  EXPECT_FALSE(isRegionValid("r1", "rackspace"));

  regionContainers all;
  // After this call the containers are x, y and the regions A, A. The two vectors run in parallel:
  // regions[i] is the region of containers[i], and each insert must keep them in step.
  appendContainers(all, "A", {{.Name = "x"}, {.Name = "y"}});
  // B's x goes in ahead of A's x, giving x, x, y with B, A, A. A container present in two regions
  // stays listed twice.
  appendContainers(all, "B", {{.Name = "x"}});
  std::vector<std::string> names;
  for (const auto& c : all.containers) names.push_back(c.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"x", "x", "y"}));
  EXPECT_EQ(all.regions, (std::vector<std::string>{"B", "A", "A"})) << "the later region's x comes first";
}

// The same Settings object gains fields as the test goes on, and each check shows which field wins
// while the earlier ones are still set.
TEST(SwiftAuthTest, KeystoneBodiesCarryTheScopeAsked) {
  Settings s;
  s.UserName = "u";
  s.ApiKey = "p";
  s.UserDomain = "D";
  s.Tenant = "proj";
  s.TenantDomain = "TD";
  auto byName = nlohmann::json::parse(keystoneV3Body(s));
  EXPECT_EQ(byName["auth"]["scope"]["project"]["name"], "proj");
  // A Keystone project name is unique only within its domain, so a scope by name needs the
  // project's domain beside it. That is TenantDomain, not the user's domain.
  EXPECT_EQ(byName["auth"]["scope"]["project"]["domain"]["name"], "TD");
  EXPECT_EQ(byName["auth"]["identity"]["password"]["user"]["domain"]["name"], "D");
  s.TenantId = "pid";
  // Once TenantId is set the project is named by id, though Tenant still holds "proj".
  EXPECT_EQ(nlohmann::json::parse(keystoneV3Body(s))["auth"]["scope"]["project"]["id"], "pid");
  s.TrustId = "t";
  // A trust takes over from both project forms as the scope.
  EXPECT_EQ(nlohmann::json::parse(keystoneV3Body(s))["auth"]["scope"]["OS-TRUST:trust"]["id"], "t");
  auto v2 = nlohmann::json::parse(keystoneV2Body(s));
  EXPECT_EQ(v2["auth"]["tenantName"], "proj");
  EXPECT_EQ(v2["auth"]["passwordCredentials"]["password"], "p");

  auto t = parseISO8601("2026-12-17T10:00:05.123456Z");
  ASSERT_TRUE(t);
  // 1797501605 is 10:00:05 UTC on that day. The fraction .123456 is below one half, so the seconds
  // are the same whether to_time_t rounds or truncates.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*t), 1797501605);
  // The offset form is accepted as well as the trailing Z.
  EXPECT_TRUE(parseISO8601("2026-12-17T10:00:05+00:00"));
  EXPECT_FALSE(parseISO8601("tomorrow"));
}

// Records what reaches the wire.
class recordingTransport final : public http::RoundTripper {
 public:
  // Notes the headers as the wrapping transport passes them on, then answers with the status the
  // test has set and an empty body. Nothing goes over a network.
  Result<http::Response> RoundTrip(http::Request& req) override {
    agent = http::HeaderGet(req.Headers, "User-Agent");
    hadAuthorization = !http::HeaderGet(req.Headers, "Authorization").empty();
    http::Response resp;
    resp.StatusCode = status;
    return resp;
  }
  int status = 200;
  std::string agent;
  bool hadAuthorization = false;
};

// Each case runs one request through swiftHTTPTransport and compares three views of it: what the
// base transport got, what the hooks were told, and what the caller's request still holds.
TEST(SwiftTransportTest, TheRequestIDIsTakenOutOfTheUserAgentAndReportedToTheCallbacks) {
  auto base = std::make_shared<recordingTransport>();
  std::string seenID;
  std::string logged;
  TransportHooks hooks;
  // Called with the request id and provider, it returns a second callback for the completed
  // request. Both capture locals by reference, which works because those outlive each transport
  // made in the loop.
  hooks.onResponse = [&](const std::string& id, const std::string& provider) -> s3client::RequestCompletedCallback {
    seenID = id + "@" + provider;
    return [&](const http::Request&, const http::Response&, std::chrono::system_clock::time_point, const Error& err) {
      // Writes an empty string when there is no error, so the text of an earlier case cannot
      // remain and pass for this one's.
      logged = err ? err.Message() : "";
    };
  };
  struct Case {
    bool anonymous;
    int status;
    const char* agent;
    const char* wire;
    const char* id;
  };
  // The user agent is split at "||": "a||b" sends "a" on and reports "b". With no separator the
  // agent goes unchanged and the id is empty.
  const Case cases[] = {
      {false, 200, "vorerero-swift/1.0||req-7", "vorerero-swift/1.0", "req-7"},
      {false, 404, "vorerero-swift/1.0", "vorerero-swift/1.0", ""},
      {true, 200, "a||b", "a", "b"},
  };
  for (const auto& c : cases) {
    swiftHTTPTransport t(base, c.anonymous, hooks, "unknown");
    base->status = c.status;
    http::Request req;
    req.Method = "GET";
    req.Url.Scheme = "http";
    req.Url.Host = "127.0.0.1:1";
    req.Url.Path = "/v1/AUTH_test/c";
    http::HeaderSet(req.Headers, "User-Agent", c.agent);
    // Set in each case, so the anonymous one can show that the header is removed on the way and
    // the others that it is kept.
    http::HeaderSet(req.Headers, "Authorization", "secret");
    auto resp = t.RoundTrip(req);
    ASSERT_TRUE(resp) << "a 404 is a response, not an error";
    EXPECT_EQ(base->agent, c.wire);
    EXPECT_EQ(seenID, std::string(c.id) + "@unknown");
    EXPECT_EQ(base->hadAuthorization, !c.anonymous);
    // The transport has to edit a copy: the Request comes in by non-const reference, and a change
    // to it would reach the caller.
    EXPECT_EQ(http::HeaderGet(req.Headers, "Authorization"), "secret") << "the caller's request is untouched";
    EXPECT_EQ(http::HeaderGet(req.Headers, "User-Agent"), c.agent);
    // Only the 404 gives the callback an error, although RoundTrip itself returned a response and
    // no error in that case.
    EXPECT_EQ(logged, c.status == 404 ? "GET request at URL: http://127.0.0.1:1/v1/AUTH_test/c resulted in: 404" : "");
  }
}

// A Swift account behind auth v1 whose tokens can be revoked: every
// authentication hands out a new one, and only the newest is accepted.
class revocableSwift final : public http::RoundTripper {
 public:
  // Logins are answered before the token check, so a client can get a new token even while
  // refuseAll turns its other requests away.
  Result<http::Response> RoundTrip(http::Request& req) override {
    http::Response resp;
    if (req.Url.Path == "/auth/v1.0") {
      ++auths;
      live = "tk-" + std::to_string(auths);
      resp.StatusCode = 200;
      http::HeaderSet(resp.Headers, "X-Storage-Url", "http://127.0.0.1:1/v1/AUTH_test");
      http::HeaderSet(resp.Headers, "X-Auth-Token", live);
      return resp;
    }
    // Reads the body even when the request is about to be refused, which spends the caller's
    // stream and makes a second send show up in bodyBytes.
    if (req.Body) {
      auto body = io::ReadAll(*req.Body);
      if (body) bodyBytes += static_cast<int64_t>(body->size());
    }
    const bool accepted = !refuseAll && http::HeaderGet(req.Headers, "X-Auth-Token") == live;
    resp.StatusCode = accepted ? (req.Method == "PUT" ? 201 : 204) : 401;
    return resp;
  }
  // No held token such as "tk-1" equals an empty string, so the next request with it gets a 401.
  // auths is left alone and so counts logins only.
  void Revoke() { live.clear(); }
  bool refuseAll = false;
  int auths = 0;
  std::string live;
  int64_t bodyBytes = 0;
};

TEST(SwiftConnectionTest, A401RenewsTheTokenOnceForTheCachedConnectionAndNeverResendsABody) {
  auto swift = std::make_shared<revocableSwift>();
  Connection cached(Settings{.UserName = "test:tester",
                             .ApiKey = "testing",
                             .AuthUrl = "http://127.0.0.1:1/auth/v1.0",
                             .AuthVersion = 1,
                             .Transport = swift});
  auto ctx = Context::Background();
  // An Error is true when it holds a failure, so ASSERT_FALSE means that the login worked. auths
  // is now 1 and the token tk-1.
  ASSERT_FALSE(cached.Authenticate(ctx));

  // A request without a body is repeated once with a new token ...
  swift->Revoke();
  // A copy stands for one request, as the gateway makes them; its renewal must reach the token box
  // it shares with cached.
  Connection first(cached);
  EXPECT_TRUE(first.Container(ctx, "c")) << "renewed and repeated";
  EXPECT_EQ(swift->auths, 2);
  // ... which the cached connection, and every later copy, goes with.
  EXPECT_TRUE(Connection(cached).Container(ctx, "c"));
  EXPECT_EQ(swift->auths, 2) << "the renewal stayed in the copy";

  // A request with a body fails, its stream spent; the next one goes.
  swift->Revoke();
  io::StringReader body("0123456789");
  // The PUT goes out with tk-2 and gets a 401. The token is renewed to tk-3, but the reader is at
  // its end, so the call fails instead of sending an empty body.
  auto refused = Connection(cached).ObjectPut(ctx, "c", "o", &body, 10, false, "", "", {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrAuthorizationFailed));
  EXPECT_EQ(swift->bodyBytes, 10) << "the body is sent once";
  // The renewal took place although the request failed, and that is what lets the next PUT
  // through.
  EXPECT_EQ(swift->auths, 3);
  io::StringReader again("0123456789");
  EXPECT_TRUE(Connection(cached).ObjectPut(ctx, "c", "o", &again, 10, false, "", "", {}));
  // The second PUT used tk-3 straight away, with no further login.
  EXPECT_EQ(swift->auths, 3);

  // A new token that is refused too is not renewed a second time.
  swift->refuseAll = true;
  // The request with tk-3 is refused, a login gives tk-4, and the repeat is refused too. Stopping
  // there keeps a client with lasting 401 replies from logging in for ever.
  auto twice = Connection(cached).Container(ctx, "c");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(errors::Is(twice.error(), ErrAuthorizationFailed));
  EXPECT_EQ(swift->auths, 4);
}

// One upload whose completion is under way, and ends right after the
// pending marker's first check: it deletes the pending marker, then its
// closing marker.
class completingSwift final : public http::RoundTripper {
 public:
  // Replays one fixed interleaving without threads: the other request's completion finishes
  // between two calls of the gateway under test.
  Result<http::Response> RoundTrip(http::Request& req) override {
    http::Response resp;
    if (req.Url.Path == "/auth/v1.0") {
      resp.StatusCode = 200;
      http::HeaderSet(resp.Headers, "X-Storage-Url", "http://127.0.0.1:1/v1/AUTH_test");
      http::HeaderSet(resp.Headers, "X-Auth-Token", "tk");
      return resp;
    }
    const std::string& path = req.Url.Path;
    const bool isPending = path.ends_with("/.pending/up"), isClosing = path.ends_with("/.closing/up");
    if (req.Method == "HEAD" && isPending) {
      resp.StatusCode = pending ? 200 : 404;
      // Runs after the status is chosen, so the first check still says 200 and later ones 404. A
      // gateway that trusted this one check and then found no closing marker would take the upload
      // for open.
      pending = closing = false;
    } else if (req.Method == "HEAD" && isClosing) {
      resp.StatusCode = closing ? 200 : 404;
    } else if (req.Method == "PUT" && isClosing && closing) {
      // An existing closing marker cannot be created again, so a second completion or abort cannot
      // claim the upload. The refused attempt is not recorded as a write.
      resp.StatusCode = 412;
    } else if (req.Method == "PUT" || req.Method == "DELETE") {
      // The flag follows the marker: a PUT creates it and a DELETE removes it.
      if (isClosing) closing = req.Method == "PUT";
      writes.push_back(req.Method + " " + path);
      resp.StatusCode = req.Method == "PUT" ? 201 : 204;
    } else {
      // Other reads, and HEAD requests for any other path, find nothing.
      resp.StatusCode = 404;
    }
    return resp;
  }
  // The starting state is an upload whose completion has begun: both markers exist.
  bool pending = true, closing = true;
  std::vector<std::string> writes;
};

TEST(SwiftMultipartTest, APartOrAnAbortCheckedWhileACompletionEndsIsRefused) {
  const auto ctx = Context::Background();
  using call = std::function<Error(swiftGateway&)>;
  struct Case {
    const char* name;
    call run;
  };
  const Case cases[] = {
      // A segment written now would change the completed object ...
      {"part",
       [&](swiftGateway& gw) {
         auto data = gateway::testing::NewUpload(10, 1, 10);
         auto got = gw.PutObjectPart(ctx, "b", "o", "up", 1, *data.reader, {});
         // Reduces the result to its Error so that both cases fit the one call signature.
         return got ? Error() : got.error();
       }},
      // ... and an abort would delete its segments.
      {"abort", [&](swiftGateway& gw) { return gw.AbortMultipartUpload(ctx, "b", "o", "up", {}); }},
  };
  for (const Case& c : cases) {
    // A new fake for each case, because the first pending check changes its markers for good.
    auto swift = std::make_shared<completingSwift>();
    auto conn = std::make_shared<Connection>(Settings{.UserName = "test:tester",
                                                      .ApiKey = "testing",
                                                      .AuthUrl = "http://127.0.0.1:1/auth/v1.0",
                                                      .AuthVersion = 1,
                                                      .Transport = swift});
    ASSERT_FALSE(conn->Authenticate(ctx));
    swiftGateway gw(std::make_shared<singleConnection>(conn), UUID{}, nullptr);
    Error err = c.run(gw);
    EXPECT_NE(errors::As<InvalidUploadID>(err), nullptr) << c.name << ": " << (err ? err.Message() : "no error");
    // No write at all may have been accepted, markers included. front() on the empty vector is not
    // reached on success: the macro evaluates the streamed message only when the check fails.
    EXPECT_TRUE(swift->writes.empty()) << c.name << ": " << swift->writes.front();
  }
}

}  // namespace
}  // namespace vorerero::cmd::swift
