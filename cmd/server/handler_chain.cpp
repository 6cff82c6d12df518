/*
 * Builds the request filters that sit in front of the S3 and console handlers. Each set...
 * function returns a closure that owns the next handler and either answers the request itself and
 * returns, or calls next, in some cases after setting reply headers or replacing the body or the
 * writer. Reply headers are set before next runs, because they must be in place when the inner
 * handler starts its reply. The closures keep just their configuration, so one chain can serve
 * many requests; what belongs to a single request, such as the status recorder or the body
 * limiter, is created inside the call.
 */
#include "cmd/server/handler_chain.h"

#include <algorithm>
#include <set>

#include "cmd/auth/auth_type.h"
#include "cmd/auth/signature_v4_parser.h"
#include "cmd/errors/api_error_mapping.h"
#include "cmd/errors/api_error_response.h"
#include "cmd/errors/api_error_values.h"
#include "cmd/request_checks.h"
#include "cmd/request_paths.h"
#include "cmd/response/api_response.h"
#include "cmd/response/xml_writer.h"
#include "pkg/base/ascii.h"
#include "pkg/base/file_range.h"
#include "pkg/base/http_text.h"
#include "pkg/http/websocket.h"

namespace vorerero::cmd {

namespace {

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Answers row code with the browser form when the request looks like one.
void answer(http::ResponseWriter& w, const http::Request& r, APIErrorCode code) {
  writeErrorResponse(Context::Background(), w, getAPIError(code), r.URL, guessIsBrowserReq(&r));
}

// A body that fails once more than limit bytes were asked of it.
class sizeLimitedReader final : public io::Reader {
 public:
  sizeLimitedReader(std::shared_ptr<io::Reader> src, int64_t limit) : src_(std::move(src)), left_(limit) {}
  Result<size_t> Read(std::span<char> buf) override {
    // Answered before the limit is looked at, so an empty read at the limit neither takes a byte
    // from src_ nor fails.
    if (buf.empty()) return size_t{0};
    if (left_ <= 0) {
      // One byte more tells a body of exactly the limit from a longer one.
      char probe;
      VORERERO_TRY(size_t n, src_->Read(std::span<char>(&probe, 1)));
      if (n == 0) return size_t{0};
      return Unexpected(errContentLengthTooLarge);
    }
    // src_ is not asked for more than is left: with 3 bytes left and a buffer of 8 it is asked for
    // 3. A longer body thus delivers exactly the limit first, and the error comes on the next
    // read.
    auto want = std::min<int64_t>(static_cast<int64_t>(buf.size()), left_);
    VORERERO_TRY(size_t n, src_->Read(buf.first(static_cast<size_t>(want))));
    left_ -= static_cast<int64_t>(n);
    return n;
  }

 private:
  std::shared_ptr<io::Reader> src_;
  int64_t left_;
};

// Keeps the status the inner handler set.
class httpResponseRecorder final : public http::ResponseWriter,
                                   public io::FileRangeSink,
                                   public http::WebSocketUpgrader {
 public:
  explicit httpResponseRecorder(http::ResponseWriter& w) : w_(w) {}
  http::Header& Headers() override { return w_.Headers(); }
  void WriteHeader(int code) override {
    // The first status is the one recorded; later calls are still forwarded.
    if (respStatusCode == 0) respStatusCode = code;
    w_.WriteHeader(code);
  }
  Error Write(std::span<const char> d) override {
    // Writing a body without WriteHeader implies status 200.
    if (respStatusCode == 0) respStatusCode = 200;
    return w_.Write(d);
  }
  Error Flush() override { return w_.Flush(); }
  Result<std::shared_ptr<http::WebSocketConn>> UpgradeWebSocket(std::chrono::milliseconds timeout) override {
    auto conn = http::UpgradeWebSocket(w_, timeout);
    if (conn) {
      // Set on success alone. After a failed upgrade the status stays open for the error the
      // handler may still answer.
      respStatusCode = 101;
    }
    return conn;
  }
  Error WriteFileRange(const io::FileRange& r) override {
    Error err = io::WriteFileRange(w_, r);
    // Recorded after the write, unlike in Write, so a failed range leaves the status to whatever
    // the handler sends instead.
    if (!err && respStatusCode == 0) respStatusCode = 200;
    return err;
  }
  // Stays 0 when the handler wrote nothing, and UpdateStats is then given 0.
  int respStatusCode = 0;

 private:
  http::ResponseWriter& w_;
};

const std::set<std::string, std::less<>> notImplementedResources = {"notification"};

// Looks at the keys and ignores the values, so "?notification=x" matches as well.
bool queryKeyIn(const http::Request& r, const std::set<std::string, std::less<>>& set) {
  for (const auto& [k, v] : r.URL.Query()) {
    if (set.contains(k)) return true;
  }
  return false;
}

}  // namespace

// The extern declaration in the header gives this const external linkage; without it the name
// would be local to this translation unit.
const std::string_view crossDomainXML =
    "<?xml version=\"1.0\"?><!DOCTYPE cross-domain-policy SYSTEM "
    "\"http://www.adobe.com/xml/dtds/cross-domain-policy.dtd\"><cross-domain-policy>"
    "<allow-access-from domain=\"*\" secure=\"false\" /></cross-domain-policy>";

// For the list {A, B} the result is B(A(h)): B sees the request first and can stop it before A.
// Reordering the list therefore changes which check answers first.
http::Handler registerHandlers(http::Handler h, const std::vector<Middleware>& constructors) {
  for (const auto& c : constructors) h = c(std::move(h));
  return h;
}

// Holds for anonymous GET and HEAD on the two exact paths. A signed request to the same path is
// not a health check and gets no exemption in setReservedBucketHandler.
bool guessIsHealthCheckReq(const http::Request& r) {
  return getRequestAuthType(r) == authTypeAnonymous && (r.Method == "GET" || r.Method == "HEAD") &&
         (r.URL.Path == "/vorerero/health/live" || r.URL.Path == "/vorerero/health/ready");
}

bool guessIsMetricsReq(const http::Request& r) {
  return getRequestAuthType(r) == authTypeAnonymous && startsWith(r.URL.Path, "/vorerero/prometheus/metrics");
}

// Paths must match exactly, and "" means no redirect. "/vorerero" gives "/vorerero/" and "/login"
// gives "/vorerero/login". The results match no entry themselves, so a redirected request is not
// redirected again.
std::string getRedirectLocation(std::string_view path) {
  if (path == consolePathPrefix) return std::string(consolePathPrefix) + "/";
  for (std::string_view p : {"/", "/webrpc", "/login", "/favicon.ico"}) {
    if (path == p) return std::string(consolePathPrefix) + std::string(path);
  }
  return "";
}

bool isHTTPHeaderSizeTooLarge(const http::Header& h) {
  size_t total = 0, meta = 0;
  for (const auto& [k, vs] : h) {
    size_t length = k.size() + (vs.empty() ? 0 : vs.front().size());
    // The prefixes are compared with the canonical key, as stored.
    std::string canonical = http::CanonicalHeaderKey(k);
    if (startsWith(canonical, "X-Amz-Meta-") || startsWith(canonical, "X-Vorerero-Meta-")) meta += length;
    total += length;
    // Metadata counts towards both limits, and reaching a limit exactly is allowed. A lone
    // "X-Amz-Meta-A" (12 bytes) may carry a value of 2036 bytes, making 2048; one byte more is
    // refused.
    if (meta > maxUserMetadataSize || total > maxRequestHeaderSize) return true;
  }
  return false;
}

bool ignoreNotImplementedVorereroResources(const http::Request& r) { return queryKeyIn(r, notImplementedResources); }

// Tries the RFC 1123 forms first. A date whose zone fits neither of them falls through to the ISO
// 8601 parse and ends as ErrMalformedDate if that fails too.
parsedDate parseAmzDate(std::string_view text) {
  if (auto front = httptext::ParseDateFront(text)) {
    auto [utc, zone] = *front;
    // RFC 1123 with a zone abbreviation: a name of letters, read as UTC.
    if (!zone.empty() && zone.size() <= 5 &&
        std::all_of(zone.begin(), zone.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
      return {utc, ErrNone};
    }
    // RFC 1123 with a numeric zone: "+hhmm" or "-hhmm".
    if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-') &&
        std::all_of(zone.begin() + 1, zone.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      int h = (zone[1] - '0') * 10 + (zone[2] - '0');
      int m = (zone[3] - '0') * 10 + (zone[4] - '0');
      int off = (h * 3600 + m * 60) * (zone[0] == '-' ? -1 : 1);
      // The offset is subtracted to reach UTC: for "+0530" off is 19800 seconds, so 10:00 becomes
      // 04:30.
      return {utc - std::chrono::seconds(off), ErrNone};
    }
  }
  // ISO 8601 basic: 20060102T150405Z, read as the signature's date is.
  if (auto t = parseISO8601(text)) return {*t, ErrNone};
  return {{}, ErrMalformedDate};
}

// X-Amz-Date takes precedence, and an empty header counts as absent. A malformed X-Amz-Date is an
// error even when Date is valid, as the first value found decides.
parsedDate parseAmzDateHeader(const http::Request& r) {
  for (std::string_view name : {"X-Amz-Date", "Date"}) {
    auto v = http::HeaderGet(r.Header, name);
    if (!v.empty()) return parseAmzDate(v);
  }
  return {{}, ErrMissingDateHeader};
}

http::Handler setVorereroIgnoreResourcesHandler(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // Subresources are refused by the S3 routes, each of which names those it serves.
    if ((r.Method == "PUT" && r.URL.Path == "/" && http::HeaderGet(r.Header, "X-Vorerero-Operation").empty()) ||
        ignoreNotImplementedVorereroResources(r)) {
      // Reached by a PUT on "/" without X-Vorerero-Operation, or by a query key in
      // notImplementedResources, whatever the method.
      WriteErrorResponse(w, ErrNotImplemented, r.URL);
      return;
    }
    next(w, r);
  };
}

http::Handler setCorsHandler(http::Handler next) {
  // Static, so the returned closure can use it without a capture after this function has returned.
  static const std::vector<std::string_view> allowedMethods = {"GET",    "PUT",     "HEAD", "POST",
                                                               "DELETE", "OPTIONS", "PATCH"};
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    auto origin = http::HeaderGet(r.Header, "Origin");
    auto& h = w.Headers();
    // A preflight ends here and does not reach next. An OPTIONS request without
    // Access-Control-Request-Method is no preflight and goes on like other requests.
    if (r.Method == "OPTIONS" && r.Header.contains("Access-Control-Request-Method")) {
      // The reply depends on these request headers, so a shared cache must not reuse it for a
      // request where they differ.
      http::HeaderAdd(h, "Vary", "Origin");
      http::HeaderAdd(h, "Vary", "Access-Control-Request-Method");
      http::HeaderAdd(h, "Vary", "Access-Control-Request-Headers");
      auto method = http::HeaderGet(r.Header, "Access-Control-Request-Method");
      bool allowed =
          !origin.empty() && std::find(allowedMethods.begin(), allowedMethods.end(), method) != allowedMethods.end();
      if (allowed) {
        // Credentials are allowed, so the origin is named rather than "*".
        http::HeaderSet(h, "Access-Control-Allow-Origin", origin);
        http::HeaderSet(h, "Access-Control-Allow-Methods", method);
        auto reqHeaders = http::HeaderGet(r.Header, "Access-Control-Request-Headers");
        if (!reqHeaders.empty()) http::HeaderSet(h, "Access-Control-Allow-Headers", reqHeaders);
        http::HeaderSet(h, "Access-Control-Allow-Credentials", "true");
      }
      // A refused preflight also gets 200; the absent Allow headers are what make the browser
      // block the real request.
      w.WriteHeader(200);
      return;
    }
    if (!origin.empty()) {
      http::HeaderAdd(h, "Vary", "Origin");
      http::HeaderSet(h, "Access-Control-Allow-Origin", origin);
      http::HeaderSet(h, "Access-Control-Expose-Headers", "*");
      http::HeaderSet(h, "Access-Control-Allow-Credentials", "true");
    }
    next(w, r);
  };
}

http::Handler setTimeValidityHandler(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    auto t = getRequestAuthType(r);
    // The other authentication types pass without a date check, so a missing Date header is no
    // error for them.
    if (t == authTypeStreamingSigned || t == authTypeSigned || t == authTypeSignedV2) {
      auto d = parseAmzDateHeader(r);
      if (d.code != ErrNone) return answer(w, r, d.code);
      auto now = std::chrono::system_clock::now();
      // Compared in both directions, since a date ahead of the clock makes the first difference
      // negative. A date 16 minutes ahead fails the second test; one exactly 15 minutes off
      // passes.
      if (now - d.time > maxClockSkew || d.time - now > maxClockSkew) return answer(w, r, ErrRequestTimeTooSkewed);
    }
    next(w, r);
  };
}

http::Handler setBrowserCacheControlHandler(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (r.Method == "GET" && guessIsBrowserReq(&r) && ascii::HasPrefixFold(r.URL.Path, "/vorerero/")) {
      // Scripts and the icon may be cached for 31536000 seconds, which is 365 days; other console
      // pages must not be stored. Being set before next, the header is a default the inner handler
      // can replace.
      bool forever = ascii::HasSuffixFold(r.URL.Path, ".js") || r.URL.Path == "/vorerero/favicon.ico";
      http::HeaderSet(w.Headers(), "Cache-Control", forever ? "max-age=31536000" : "no-store");
    }
    next(w, r);
  };
}

http::Handler setReservedBucketHandler(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    const auto& p = r.URL.Path;
    // The console's master-key creation is its one PUT outside uploads.
    bool exempt = (r.Method == "POST" && startsWith(p, "/vorerero/")) ||
                  (r.Method == "PUT" && p == "/vorerero/masterkey") || guessIsBrowserReq(&r) ||
                  guessIsHealthCheckReq(r) || guessIsMetricsReq(r) || startsWith(p, "/dezod/admin/") ||
                  p.find("/vorerero/api") != std::string::npos;
    if (!exempt) {
      // The whole bucket name is compared, so a bucket whose name merely begins with "vorerero" is
      // not refused.
      auto bucket = urlPath2BucketObjectName(p).bucket;
      if (bucket == "vorerero" || bucket == ".vorerero.sys") return answer(w, r, ErrAllAccessDisabled);
    }
    next(w, r);
  };
}

http::Handler setBrowserRedirectHandler(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    auto t = getRequestAuthType(r);
    // Signed requests are not redirected, even when they look like a browser's.
    if ((t == authTypeJWT || t == authTypeAnonymous) && guessIsBrowserReq(&r)) {
      // Percent-encoded, so no byte of the path can break the header or the
      // link in the body.
      auto location = percentEncode(getRedirectLocation(r.URL.Path), true);
      if (!location.empty()) {
        http::HeaderSet(w.Headers(), "Location", location);
        if (r.Method == "GET" || r.Method == "HEAD") {
          http::HeaderSet(w.Headers(), "Content-Type", "text/html; charset=utf-8");
        }
        // 307 makes the client repeat the request with the same method and body. The link below is
        // written for GET alone, as a reply to HEAD carries no body.
        w.WriteHeader(307);
        if (r.Method == "GET") (void)w.Write(fmt::format("<a href=\"{}\">Temporary Redirect</a>.\n\n", location));
        return;
      }
    }
    next(w, r);
  };
}

http::Handler setCrossDomainPolicy(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // Answers for every method on this path, and the status is the 200 that the write implies.
    if (r.URL.Path == "/crossdomain.xml") {
      (void)w.Write(crossDomainXML);  // a failed write only cuts the reply short
      return;
    }
    next(w, r);
  };
}

http::Handler setRequestHeaderSizeLimitHandler(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (isHTTPHeaderSizeTooLarge(r.Header)) return answer(w, r, ErrMetadataTooLarge);
    next(w, r);
  };
}

http::Handler setRequestSizeLimitHandler(http::Handler next, int64_t maxBodySize) {
  return [next = std::move(next), maxBodySize](http::ResponseWriter& w, http::Request& r) {
    // Nothing is read here: a body that is too long shows up as a read error in the handler that
    // consumes it. A request without a body keeps its null Body.
    if (r.Body) r.Body = std::make_shared<sizeLimitedReader>(r.Body, maxBodySize);
    next(w, r);
  };
}

http::Handler setHTTPStatsHandler(http::Handler next, ChainDeps deps) {
  return [next = std::move(next), deps = std::move(deps)](http::ResponseWriter& w, http::Request& r) {
    // Lives on this stack frame and refers to w, so inner handlers must not keep the writer after
    // they return.
    httpResponseRecorder rec(w);
    // The steady clock keeps the duration right when the system time is changed during a request.
    // The time covers next and all it wraps, not the layers outside this one.
    auto start = std::chrono::steady_clock::now();
    next(rec, r);
    if (deps.UpdateStats) {
      std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      deps.UpdateStats(r, rec.respStatusCode, took.count());
    }
  };
}

http::Handler setS3ApiDisabledHandler(http::Handler next, ChainDeps deps) {
  return [next = std::move(next), deps = std::move(deps)](http::ResponseWriter& w, http::Request& r) {
    // Without the callback the switch counts as on and requests pass.
    if (deps.S3ApiEnabled) {
      auto enabled = deps.S3ApiEnabled(r.Ctx);
      // A failure to read the switch ends the request with that error, for console paths too,
      // rather than assuming either state.
      if (!enabled) {
        WriteErrorResponse(w, toAPIErrorCode(Context::Background(), enabled.error()), r.URL);
        return;
      }
      // Paths under "/vorerero/" stay reachable while the switch is off.
      if (!*enabled && !startsWith(r.URL.Path, "/vorerero/")) {
        APIError row{"VorereroServiceUnavailable", "S3 API Service is disabled, please enable it and try again.", 503};
        // Both ids are read from the reply headers, so whatever sets them must have run before
        // this handler for the body to carry them.
        auto body =
            encodeResponse(getAPIErrorResponse(r.Ctx, row, r.URL.Path, http::HeaderGet(w.Headers(), "X-Amz-Request-Id"),
                                               http::HeaderGet(w.Headers(), "X-Vorerero-Deployment-Id")));
        // This reply has no XML declaration.
        if (startsWith(body, xmlHeader)) body.erase(0, xmlHeader.size());
        http::HeaderSet(w.Headers(), "Content-Type", "application/xml");
        w.WriteHeader(503);
        (void)w.Write(body);  // a failed write only cuts the reply short
        return;
      }
    }
    next(w, r);
  };
}

http::Handler notImplementedHandler() {
  return [](http::ResponseWriter& w, http::Request& r) { answer(w, r, ErrNotImplemented); };
}

}  // namespace vorerero::cmd
