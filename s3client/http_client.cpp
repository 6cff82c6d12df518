/*
 * Sends requests for HttpClient, follows redirects, and works out from the environment which proxy
 * a URL should use. Do calls RoundTrip in a loop until a reply can be returned, and asks policy_
 * before each hop, handing it the requests already sent. Its failures come back as a URLError with
 * the method and the redacted URL. The transport pointer is shared between threads and guarded by
 * mu_, while the proxy lookup keeps no state and reads the variables on each call.
 */
#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "pkg/base/ascii.h"
#include "s3client/client.h"
#include "s3client/transport.h"

namespace s3client {

using vorerero::Error;
using vorerero::Result;
using vorerero::Unexpected;
namespace errors = vorerero::errors;

const Error ErrServerClosedConnection = errors::New("EOF");
const Error ErrTransportClosed = errors::New("http: transport closed");

std::string URLError::Message() const { return fmt::format("{} \"{}\": {}", Op, URL, Err.Message()); }

namespace {

// An empty variable counts as unset, so the lowercase name is still tried when the uppercase one
// is set to nothing.
std::string envEither(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return "";
}

std::string lowered(std::string_view s) { return vorerero::ascii::ToLower(s); }

bool isLoopback(const std::string& host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  in_addr v4{};
  // inet_pton stores network byte order; after ntohl the first octet is on top, and the shift by
  // 24 leaves just that octet. Any host whose first octet is 127 passes, whatever the other three
  // are.
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// NO_PROXY entries: "*", a host or IP (with an optional port), or a domain
// (with or without a leading dot) that matches itself and its subdomains.
bool excluded(const http::URL& url, const std::string& noProxy) {
  const std::string host = lowered(url.Hostname());
  // A URL without a port takes its scheme's default, so an entry ending in :443 matches a plain
  // https URL.
  const std::string port = url.Port().empty() ? (url.Scheme == "https" ? "443" : "80") : url.Port();
  size_t start = 0;
  while (start <= noProxy.size()) {
    size_t comma = noProxy.find(',', start);
    std::string entry = noProxy.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // After the last entry start becomes size + 1, which ends the loop. A trailing comma leaves
    // start equal to size, which gives one more, empty entry that is skipped.
    start = comma == std::string::npos ? noProxy.size() + 1 : comma + 1;
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    entry = lowered(entry);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string entryPort;
    // Splits off a port only when the entry has exactly one colon: example.com:8080 gives port
    // 8080, while a bare IPv6 address has several colons and stays whole.
    if (size_t c = entry.rfind(':');
        c != std::string::npos && entry.find(']') == std::string::npos && entry.find(':') == c) {
      entryPort = entry.substr(c + 1);
      entry = entry.substr(0, c);
    }
    if (!entryPort.empty() && entryPort != port) continue;
    if (entry.starts_with(".")) entry = entry.substr(1);
    // The added dot makes the match respect label borders: example.com covers a.example.com but
    // not badexample.com.
    if (host == entry || (host.size() > entry.size() && host.ends_with("." + entry))) return true;
  }
  return false;
}

}  // namespace

std::string ProxyFromEnvironment(const http::URL& url) {
  if (isLoopback(url.Hostname())) return "";
  std::string proxy =
      url.Scheme == "https" ? envEither("HTTPS_PROXY", "https_proxy") : envEither("HTTP_PROXY", "http_proxy");
  if (proxy.empty() || excluded(url, envEither("NO_PROXY", "no_proxy"))) return "";
  // A bare host:port gets the http scheme, for https URLs as well.
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

std::shared_ptr<http::RoundTripper> HttpClient::Transport() const {
  // Hands out a shared pointer, so a caller's transport stays alive even if SetTransport replaces
  // it meanwhile.
  std::lock_guard lock(mu_);
  return transport_;
}

void HttpClient::SetTransport(std::shared_ptr<http::RoundTripper> t) {
  std::lock_guard lock(mu_);
  transport_ = std::move(t);
}

void HttpClient::CloseIdleConnections() {
  // Transport() has released mu_ by the time the connections are closed, so a slow close does not
  // hold up other callers.
  if (auto t = Transport()) t->CloseIdleConnections();
}

namespace {

// An empty method counts as GET, which also keeps substr(1) in range. DELETE becomes Delete.
std::string opOf(const std::string& method) {
  std::string m = method.empty() ? "GET" : method;
  return m.substr(0, 1) + vorerero::ascii::ToLower(std::string_view(m).substr(1));
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Lets the connection go back to the pool when the rest is small.
void drainAndClose(http::Response& resp) {
  char buf[2048];
  (void)resp.Body->Read(buf);  // best effort; Close below decides reuse
  (void)resp.Body->Close();
}

}  // namespace

Result<http::Response> HttpClient::Do(http::Request& req) {
  // Taken once, so every hop of this call uses the same transport even if another is set
  // meanwhile.
  std::shared_ptr<http::RoundTripper> transport = Transport();
  std::vector<http::Request> via;
  http::Request next;
  http::Request* current = &req;
  while (true) {
    auto resp = transport->RoundTrip(*current);
    if (!resp) {
      return Unexpected(URLError{.Op = opOf(current->Method), .URL = redactedURL(current->Url), .Err = resp.error()});
    }
    if (!isRedirect(resp->StatusCode)) return resp;
    std::string location = http::HeaderGet(resp->Headers, "Location");
    if (location.empty()) return resp;
    // A body that was streamed out cannot be sent again.
    const bool keepsMethod = resp->StatusCode == 307 || resp->StatusCode == 308;
    if (keepsMethod && current->Body != nullptr) return resp;
    // A 301 or 302 of a write was not carried out: following it as a GET
    // would answer the write with the GET's success.
    const std::string method = current->Method.empty() ? "GET" : current->Method;
    if (resp->StatusCode != 303 && !keepsMethod && method != "GET" && method != "HEAD") return resp;

    auto target = http::ResolveReference(current->Url, location);
    if (!target) {
      drainAndClose(*resp);
      return Unexpected(
          URLError{.Op = opOf(current->Method),
                   .URL = redactedURL(current->Url),
                   .Err = errors::Errorf("failed to parse Location header {}: {}", location, target.error())});
    }
    // Built apart from next, because after the first hop current points at next and is still read
    // below.
    http::Request following;
    following.Method = method;
    // Only a 303 can reach this with a method to change: a POST becomes a GET, while a HEAD stays
    // a HEAD.
    if (!keepsMethod && following.Method != "GET" && following.Method != "HEAD") following.Method = "GET";
    following.Url = *target;
    following.Ctx = current->Ctx;

    http::Request done = *current;
    done.Body = nullptr;
    via.push_back(std::move(done));
    if (Error err = policy_ ? policy_(following, via) : Error()) {
      drainAndClose(*resp);
      return Unexpected(URLError{.Op = opOf(following.Method), .URL = redactedURL(following.Url), .Err = err});
    }
    // Done before the next round trip, so that the connection may be reused for it.
    drainAndClose(*resp);
    next = std::move(following);
    current = &next;
  }
}

}  // namespace s3client
