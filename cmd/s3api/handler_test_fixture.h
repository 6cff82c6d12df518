// The S3 handlers over the real object-layer chains: the registry in its
// own migrated database, our cache nodes behind the write-back cache router,
// a facade that knows the cache regions and the test's buckets, and an IAM
// service that knows one key. Requests are made the way the HTTP server
// hands them on, anonymous or signed, with their route variables set.
#pragma once

#include <gtest/gtest.h>

#include <pugixml.hpp>
#include <string>

#include "cmd/auth/auth_test_fixture.h"
#include "cmd/bridge/router/routing.h"
#include "cmd/errors/api_errors.h"
#include "cmd/fs/testing/store_fixture.h"
#include "cmd/s3api/handlers.h"
#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"
#include "pkg/http/testing/response_recorder.h"
#include "pkg/middleware/registry_middleware.h"
#include "pkg/middleware/router_layer.h"
#include "pkg/middleware/testing/store_bridge.h"
#include "pkg/objectregistry/registry_test_fixture.h"
#include "pkg/wbc/process_client.h"
#include "s3client/pkg/signer/signer.h"
#include "tarnel/pkg/cache/testing/cluster.h"

namespace vorerero::cmd::testing {

inline constexpr std::string_view kHandlerKey = "HANDLERKEY012345";
inline constexpr std::string_view kHandlerSecret = "handler-secret-key";

class HandlerTest : public middleware::testing::StoreChainTest {
 protected:
  void SetUp() override {
    StoreChainTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    s3Services s;
    s.registry = [reg = reg_] { return reg; };
    s.routing = routing_;
    s.readCacheEnabled = [] { return false; };
    s.bridge = routes_.env_.bridge;
    handlers_ = std::make_shared<vorereroHandlers>(facade_, s);
  }

  std::shared_ptr<MiddlewareLayer> reads() {
    return std::make_shared<middleware::registryMiddleware>(bridge::router::NewSegmentLookupBackend(routing_), *reg_,
                                                            routes_.env_.bridge);
  }
  // An object put through the write chain, as a PUT stores it.
  ObjectInfo put(const conf::VirtualBucket& vb, const std::string& key, const std::string& data) {
    fs::testing::Upload up(data);
    auto oi = writes()->PutObject(ctx_, vb, key, *up, {});
    EXPECT_TRUE(oi) << oi.error().Message();
    return oi.value_or(ObjectInfo{});
  }
  Result<std::string> get(const conf::VirtualBucket& vb, const std::string& key) {
    VORERERO_TRY(auto r, reads()->GetObjectNInfo(ctx_, vb, key, nullptr, {}, readLock, {}));
    return io::ReadAll(*r);
  }

  // The request as the server hands it on: route variables from the path
  // ("/bucket/object..."), a loopback peer, the body as sent.
  static http::Request routed(http::Request r) {
    r.RemoteAddr = "127.0.0.1:50000";
    std::string_view path = r.URL.Path;
    if (path.starts_with('/')) path.remove_prefix(1);
    size_t slash = path.find('/');
    r.Vars["bucket"] = std::string(path.substr(0, slash));
    if (slash != std::string_view::npos) r.Vars["object"] = std::string(path.substr(slash + 1));
    return r;
  }
  static s3client::http::Request clientRequest(const std::string& method, const std::string& target,
                                               const std::string& body) {
    auto c = testing::clientRequest(method, "http://127.0.0.1:9000" + target);
    if (!body.empty() || method == "PUT" || method == "POST") {
      c.Body = std::make_shared<io::StringReader>(body);
      c.ContentLength = static_cast<int64_t>(body.size());
    }
    return c;
  }
  // Anonymous: the bucket policies decide (iam_.allowAnonymous).
  static http::Request anonymous(const std::string& method, const std::string& target, const std::string& body = "",
                                 const http::Header& extra = {}) {
    auto c = clientRequest(method, target, body);
    for (auto& [k, v] : extra) c.Headers[k] = v;
    return routed(fromClient(c));
  }
  // Signed with the known key over the body's SHA-256.
  static http::Request signedRequest(const std::string& method, const std::string& target, const std::string& body = "",
                                     const http::Header& extra = {}) {
    auto c = clientRequest(method, target, body);
    s3client::http::HeaderSet(c.Headers, "X-Amz-Content-Sha256", encoding::HexEncode(digest::SHA256(body)));
    for (auto& [k, v] : extra) c.Headers[k] = v;
    s3client::signer::SignV4At(c, kHandlerKey, kHandlerSecret, "", "us-east-1", "s3", std::chrono::system_clock::now());
    auto r = routed(fromClient(c));
    storeCredential(r, kHandlerKey, kHandlerSecret);
    return r;
  }

  using method = void (vorereroHandlers::*)(http::ResponseWriter&, http::Request&) const;
  http::testing::ResponseRecorder call(method m, http::Request r) {
    http::testing::ResponseRecorder w;
    ((*handlers_).*m)(w, r);
    return w;
  }

  std::shared_ptr<vorereroHandlers> handlers_;
  FakeIAM iam_{{{std::string(kHandlerKey), {std::string(kHandlerSecret), "alice"}}}};
};

// The reply's XML document ("" root name when it is none).
inline pugi::xml_document replyXML(const http::testing::ResponseRecorder& w) {
  pugi::xml_document doc;
  (void)doc.load_string(w.Body.c_str());
  return doc;
}

// The reply is the error row of code: its status, code word and message.
inline ::testing::AssertionResult isErrorReply(const http::testing::ResponseRecorder& w, APIErrorCode code) {
  const APIError want = getAPIError(code);
  pugi::xml_document doc = replyXML(w);
  const pugi::xml_node e = doc.child("Error");
  if (w.Code == want.HTTPStatusCode && e.child("Code").text().as_string() == want.Code &&
      e.child("Message").text().as_string() == want.Description) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "want " << want.HTTPStatusCode << " " << want.Code << " (" << want.Description
                                       << "), got " << w.Code << ": " << w.Body;
}

}  // namespace vorerero::cmd::testing
