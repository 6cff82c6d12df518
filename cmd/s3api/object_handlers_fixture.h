// The fixture of the object handler tests: the handlers over the real
// object registry (PostgreSQL), routing to our own cache nodes, and a
// facade that knows the test's buckets and the two cache regions. Requests
// are anonymous; the test decides per action and key what the bucket
// policy allows.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>

#include "cmd/auth/auth_test_fixture.h"
#include "cmd/s3api/handlers.h"
#include "pkg/http/testing/response_recorder.h"
#include "pkg/middleware/testing/cache_regions_fixture.h"

namespace vorerero::cmd::testing {

// One request as the route table hands it to a handler.
struct call {
  std::string method = "GET";
  std::string bucket;
  std::string object;
  std::string query;
  http::Header headers;
  std::optional<std::string> body;  // none: no body and no Content-Length
};

class ObjectHandlersTest : public middleware::testing::CacheChainTest {
 protected:
  void SetUp() override {
    CacheChainTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    s3Services services;
    services.registry = [reg = reg_] { return reg; };
    services.routing = routing_;
    services.readCacheEnabled = [this] { return readCache_.load(); };
    services.bridge = routes_.env_.bridge;
    handlers_ = std::make_shared<vorereroHandlers>(facade_, std::move(services));
    iam_.allowAnonymous = true;
    globalIAMServices().isS3Allowed = [this](const Context&, const policy::Args& a) -> Result<bool> {
      std::lock_guard lock(policyMu_);
      asked_.push_back(a.Action + " " + a.ObjectName);
      return !denied_.contains(a.Action + " " + a.ObjectName) && !denied_.contains(a.Action + " *");
    };
  }

  // The bucket policy refuses action on object ("*": on every object).
  void deny(const std::string& action, const std::string& object) {
    std::lock_guard lock(policyMu_);
    denied_.insert(action + " " + object);
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(policyMu_);
    return asked_;
  }

  http::testing::ResponseRecorder run(void (vorereroHandlers::*handler)(http::ResponseWriter&, http::Request&) const,
                                      const call& c) {
    http::Request r;
    r.Method = c.method;
    r.URL.Path = "/" + c.bucket + (c.object.empty() ? "" : "/" + c.object);
    r.URL.RawQuery = c.query;
    r.Header = c.headers;
    r.ContentLength = c.body ? static_cast<int64_t>(c.body->size()) : -1;
    if (c.body) r.Body = std::make_shared<io::StringReader>(*c.body);
    if (auto cl = c.headers.find("Content-Length"); cl != c.headers.end()) r.ContentLength = std::stoll(cl->second[0]);
    r.Vars = {{"bucket", c.bucket}};
    if (!c.object.empty()) r.Vars["object"] = c.object;
    http::testing::ResponseRecorder w;
    ((*handlers_).*handler)(w, r);
    return w;
  }

  http::testing::ResponseRecorder put(const std::string& b, const std::string& key, const std::string& data,
                                      http::Header headers = {}) {
    return run(&vorereroHandlers::PutObjectHandler,
               {.method = "PUT", .bucket = b, .object = key, .headers = std::move(headers), .body = data});
  }
  http::testing::ResponseRecorder get(const std::string& b, const std::string& key, http::Header headers = {},
                                      const std::string& query = "") {
    return run(&vorereroHandlers::GetObjectHandler,
               {.bucket = b, .object = key, .query = query, .headers = std::move(headers)});
  }
  http::testing::ResponseRecorder head(const std::string& b, const std::string& key, const std::string& query = "") {
    return run(&vorereroHandlers::HeadObjectHandler, {.method = "HEAD", .bucket = b, .object = key, .query = query});
  }
  http::testing::ResponseRecorder del(const std::string& b, const std::string& key, const std::string& query = "") {
    return run(&vorereroHandlers::DeleteObjectHandler,
               {.method = "DELETE", .bucket = b, .object = key, .query = query});
  }

  static std::string header(const http::testing::ResponseRecorder& w, const std::string& name) {
    return http::HeaderGet(w.SentHeaders, name);
  }
  // The S3 error code word of an error reply.
  static std::string errorCode(const http::testing::ResponseRecorder& w) {
    auto open = w.Body.find("<Code>");
    auto close = w.Body.find("</Code>");
    if (open == std::string::npos || close == std::string::npos) return "";
    return w.Body.substr(open + 6, close - open - 6);
  }

  std::shared_ptr<vorereroHandlers> handlers_;
  std::atomic<bool> readCache_{false};
  FakeIAM iam_{{}};
  std::mutex policyMu_;
  std::set<std::string> denied_;    // guarded by policyMu_
  std::vector<std::string> asked_;  // guarded by policyMu_
};

}  // namespace vorerero::cmd::testing
