/*
 * Signs in to Swift and returns the storage URL, the token and, where the reply states one, its
 * expiry. authenticate picks the exchange by the settings' version. The three variants share post,
 * which sends the request and sorts out refusals; v1 then reads reply headers, while v2 and v3
 * send a JSON body and search the returned catalogue with endpointOf. Nothing is kept between
 * calls, so the caller stores the result.
 */
#include "cmd/gateway/swift/auth.h"

#include <fmt/format.h>

#include <charconv>
#include <ctime>
#include <nlohmann/json.hpp>

#include "cmd/gateway/swift/swift_client_errors.h"
#include "pkg/base/io.h"

namespace vorerero::cmd::swift {

namespace http = s3client::http;
using json = nlohmann::json;

namespace {

// Bounds the memory a reply can take. A longer one is cut here, and the cut JSON object then fails
// to parse in readJSON.
constexpr int64_t kMaxAuthReply = int64_t{4} * 1024 * 1024;

std::string trimSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// An empty body makes this a GET, as v1 needs, and any other a JSON POST. On success the reply's
// body is still open and the caller has to close it, v2 and v3 through readJSON; on an error
// status it is closed here.
Result<http::Response> post(const Context& ctx, const Settings& s, const std::string& url, std::string body,
                            const std::vector<std::pair<std::string, std::string>>& headers) {
  VORERERO_TRY(http::URL u, http::ParseURL(url));
  http::Request req;
  req.Ctx = ctx;
  req.Url = std::move(u);
  req.Method = body.empty() ? "GET" : "POST";
  for (const auto& [k, v] : headers) http::HeaderSet(req.Headers, k, v);
  http::HeaderSet(req.Headers, "User-Agent", s.UserAgent);
  if (!body.empty()) {
    http::HeaderSet(req.Headers, "Content-Type", "application/json");
    req.ContentLength = static_cast<int64_t>(body.size());
    req.Body = std::make_shared<io::StringReader>(std::move(body));
  }
  if (!s.Transport) return Unexpected(errors::New("transport: no Transport specified"));
  VORERERO_TRY(http::Response resp, s.Transport->RoundTrip(req));
  // Set apart from the other statuses because callers compare against this error: Connection::call
  // takes it as the sign to renew a token.
  if (resp.StatusCode == 401) {
    (void)resp.Body->Close();
    return Unexpected(ErrAuthorizationFailed);
  }
  if (resp.StatusCode < 200 || resp.StatusCode > 299) {
    (void)resp.Body->Close();
    return Unexpected(statusError(resp.StatusCode, false, req.Method, req.Url.Path));
  }
  return resp;
}

Result<json> readJSON(http::Response& resp) {
  io::LimitReader limited(*resp.Body, kMaxAuthReply);
  auto body = io::ReadAll(limited);
  (void)resp.Body->Close();
  if (!body) return Unexpected(body.error());
  // With exceptions off, bad JSON comes back as a discarded value. Letting only objects through
  // matters to the callers, since value() throws on any other type.
  json j = json::parse(*body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Unexpected(errors::New("swift: malformed identity reply"));
  return j;
}

std::string text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The object-store endpoint of the region (any region when none is set).
Result<std::string> endpointOf(const json& catalog, const Settings& s, const char* urlKey, bool v3) {
  // The callers pass null when the reply has no catalogue, which ends here.
  if (!catalog.is_array()) return Unexpected(errors::New("swift: identity reply without a catalogue"));
  for (const auto& service : catalog) {
    if (!service.is_object() || text(service, "type") != "object-store") continue;
    auto eps = service.find("endpoints");
    if (eps == service.end() || !eps->is_array()) continue;
    for (const auto& ep : *eps) {
      if (!ep.is_object()) continue;
      // A v3 catalogue lists an endpoint per interface, so internal and admin ones are passed
      // over. In v2 one entry holds all its URLs, and urlKey alone picks the public one.
      if (v3 && text(ep, "interface") != "public") continue;
      std::string region = text(ep, "region");
      if (region.empty()) region = text(ep, "region_id");
      if (!s.Region.empty() && region != s.Region) continue;
      // An entry without the URL doesn't end the search; a later endpoint of the same region may
      // still have it.
      if (std::string url = text(ep, urlKey); !url.empty()) return url;
    }
  }
  return Unexpected(errors::Errorf("swift: no object-store endpoint for region \"{}\" in the catalogue", s.Region));
}

// Credentials travel in request headers and the answer in reply headers, so the body is closed
// unread. No expiry is taken from the reply, so Expires stays unset.
Result<AuthResult> authV1(const Context& ctx, const Settings& s) {
  VORERERO_TRY(http::Response resp,
               post(ctx, s, s.AuthUrl, "", {{"X-Auth-User", s.UserName}, {"X-Auth-Key", s.ApiKey}}));
  (void)resp.Body->Close();
  AuthResult r{.StorageUrl = http::HeaderGet(resp.Headers, "X-Storage-Url"),
               .Token = http::HeaderGet(resp.Headers, "X-Auth-Token"),
               .Expires = std::nullopt};
  if (r.StorageUrl.empty() || r.Token.empty()) return Unexpected(errors::New("swift: auth reply without url or token"));
  return r;
}

Result<AuthResult> authV2(const Context& ctx, const Settings& s) {
  std::string url = trimSlash(s.AuthUrl);
  if (!url.ends_with("/tokens")) url += "/tokens";
  VORERERO_TRY(http::Response resp, post(ctx, s, url, keystoneV2Body(s), {}));
  VORERERO_TRY(json j, readJSON(resp));
  const json access = j.value("access", json::object());
  const json tok = access.value("token", json::object());
  AuthResult r;
  r.Token = text(tok, "id");
  // A missing or unreadable expiry doesn't fail the sign-in: text gives "", parseISO8601 refuses
  // it and Expires stays unset.
  if (auto t = parseISO8601(text(tok, "expires"))) r.Expires = *t;
  VORERERO_TRY(r.StorageUrl, endpointOf(access.value("serviceCatalog", json()), s, "publicURL", false));
  if (r.Token.empty()) return Unexpected(errors::New("swift: identity reply without a token"));
  return r;
}

Result<AuthResult> authV3(const Context& ctx, const Settings& s) {
  std::string url = trimSlash(s.AuthUrl);
  if (!url.ends_with("/auth/tokens")) url += "/auth/tokens";
  VORERERO_TRY(http::Response resp, post(ctx, s, url, keystoneV3Body(s), {}));
  // Keystone v3 returns the token itself in this header; the body's "token" object holds its
  // expiry and catalogue.
  const std::string subject = http::HeaderGet(resp.Headers, "X-Subject-Token");
  VORERERO_TRY(json j, readJSON(resp));
  const json tok = j.value("token", json::object());
  AuthResult r;
  r.Token = subject;
  if (auto t = parseISO8601(text(tok, "expires_at"))) r.Expires = *t;
  VORERERO_TRY(r.StorageUrl, endpointOf(tok.value("catalog", json()), s, "url", true));
  if (r.Token.empty()) return Unexpected(errors::New("swift: identity reply without a token"));
  return r;
}

}  // namespace

std::string keystoneV2Body(const Settings& s) {
  json auth = {{"passwordCredentials", {{"username", s.UserName}, {"password", s.ApiKey}}}};
  if (!s.TenantId.empty()) auth["tenantId"] = s.TenantId;
  if (!s.Tenant.empty()) auth["tenantName"] = s.Tenant;
  return json{{"auth", auth}}.dump();
}

std::string keystoneV3Body(const Settings& s) {
  json user = {{"name", s.UserName}, {"password", s.ApiKey}};
  if (!s.UserDomain.empty()) user["domain"] = {{"name", s.UserDomain}};
  json auth = {{"identity", {{"methods", json::array({"password"})}, {"password", {{"user", user}}}}}};
  // One scope at most is sent, the first that is set: trust, project id, project name. Without
  // any, the request leaves the scope out.
  if (!s.TrustId.empty()) {
    auth["scope"] = {{"OS-TRUST:trust", {{"id", s.TrustId}}}};
  } else if (!s.TenantId.empty()) {
    auth["scope"] = {{"project", {{"id", s.TenantId}}}};
  } else if (!s.Tenant.empty()) {
    json project = {{"name", s.Tenant}};
    // A project name is unique only within its domain, so the user's domain stands in when no
    // tenant domain is set. Tenant "demo" with UserDomain "Default" gives
    // {"name":"demo","domain":{"name":"Default"}}.
    const std::string& domain = s.TenantDomain.empty() ? s.UserDomain : s.TenantDomain;
    if (!domain.empty()) project["domain"] = {{"name", domain}};
    auth["scope"] = {{"project", project}};
  }
  return json{{"auth", auth}}.dump();
}

// Reads six numbers, the first five followed by their separator; what comes after the seconds is
// not read. "2026-12-17T10:00:00Z" gives 2026, 12, 17, 10, 0, 0, stored as tm_year 126 and tm_mon
// 11. The result has whole seconds, so objectRecordOf adds the fraction itself. timegm reads the
// fields as UTC, where mktime would apply the machine's zone.
Result<std::chrono::system_clock::time_point> parseISO8601(std::string_view t) {
  std::tm tm{};
  int n[6] = {};
  size_t pos = 0;
  const char seps[] = {'-', '-', 'T', ':', ':', 0};
  for (int i = 0; i < 6; ++i) {
    auto [p, ec] = std::from_chars(t.data() + pos, t.data() + t.size(), n[i]);
    if (ec != std::errc()) return Unexpected(errors::Errorf("swift: bad time \"{}\"", t));
    pos = static_cast<size_t>(p - t.data());
    if (seps[i] != 0) {
      if (pos >= t.size() || t[pos] != seps[i]) return Unexpected(errors::Errorf("swift: bad time \"{}\"", t));
      ++pos;
    }
  }
  tm.tm_year = n[0] - 1900;
  tm.tm_mon = n[1] - 1;
  tm.tm_mday = n[2];
  tm.tm_hour = n[3];
  tm.tm_min = n[4];
  tm.tm_sec = n[5];
  // Fractions and a UTC zone ("Z", "+00:00") need no more work.
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

Result<AuthResult> authenticate(const Context& ctx, const Settings& s) {
  switch (s.AuthVersion) {
    case 1:
      return authV1(ctx, s);
    case 2:
      return authV2(ctx, s);
    case 3:
      return authV3(ctx, s);
    default:
      return Unexpected(errors::Errorf("swift: auth version {} is not supported", s.AuthVersion));
  }
}

}  // namespace vorerero::cmd::swift
