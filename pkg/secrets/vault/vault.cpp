#include "pkg/secrets/vault/vault.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "s3client/pkg/http/url.h"
#include "s3client/transport.h"

namespace vorerero::vault {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool loopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// Vault's replies nest a few levels; walking a deeper one (dumping it,
// freeing it) could exhaust the stack.
constexpr int kMaxDepth = 64;

// The deepest nesting of a JSON text's arrays and objects, outside strings.
int nestingOf(std::string_view text) {
  int depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (char ch : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (ch == '\\') {
        escaped = true;
      } else if (ch == '"') {
        inString = false;
      }
    } else if (ch == '"') {
      inString = true;
    } else if (ch == '[' || ch == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (ch == ']' || ch == '}') {
      --depth;
    }
  }
  return deepest;
}

// An error text of the server is cut at this length.
constexpr size_t kMaxErrorText = 512;

// Vault's "errors" list joined; the server's texts carry no token.
std::string errorsOf(const json& body) {
  std::string out;
  if (!body.is_object() || !body.contains("errors") || !body["errors"].is_array()) return out;
  for (const auto& e : body["errors"]) {
    if (!out.empty()) out += "; ";
    out += e.is_string() ? e.get<std::string>() : e.dump();
    if (out.size() > kMaxErrorText) {
      out.resize(kMaxErrorText);
      out += "...";
      break;
    }
  }
  return out;
}

Result<Secret> parseSecret(const json& body) {
  Secret s;
  if (!body.is_object()) return Unexpected(errors::New("vault: reply is not a JSON object"));
  if (auto it = body.find("data"); it != body.end() && it->is_object()) s.Data = *it;
  if (auto it = body.find("auth"); it != body.end() && it->is_object()) {
    SecretAuth a;
    if (auto t = it->find("client_token"); t != it->end() && t->is_string()) a.ClientToken = t->get<std::string>();
    if (auto l = it->find("lease_duration"); l != it->end() && !l->is_null()) {
      // A lease read as zero would never be renewed: the token would end
      // unnoticed, so a lease that is no number is refused.
      if (l->is_number_unsigned()) {
        a.LeaseDuration = static_cast<int64_t>(std::min<uint64_t>(l->get<uint64_t>(), INT64_MAX));
      } else if (l->is_number_integer()) {
        a.LeaseDuration = l->get<int64_t>();
      } else if (l->is_number_float()) {
        a.LeaseDuration = static_cast<int64_t>(std::clamp(l->get<double>(), 0.0, 9.0e18));
      } else {
        return Unexpected(errors::New("vault: reply's lease_duration is not a number"));
      }
    }
    if (auto r = it->find("renewable"); r != it->end() && r->is_boolean()) a.Renewable = r->get<bool>();
    s.Auth = std::move(a);
  }
  return s;
}

// A path must name no other path: its bytes go out escaped (a "?" or "#"
// stays part of the name), and it has no "." or ".." segment, which a
// server that cleans paths would follow out of the engine.
bool plainPath(std::string_view path) {
  for (unsigned char ch : path) {
    if (ch < 0x20 || ch == 0x7f) return false;
  }
  size_t start = 0;
  for (;;) {
    const size_t end = path.find('/', start);
    const std::string_view seg = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
    if (seg == "." || seg == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace

std::optional<std::string> NumberText(const json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  if (v.is_number_float()) return v.dump();
  return std::nullopt;
}

Result<std::shared_ptr<Client>> Client::New(const std::string& address) {
  // Credentials written into the address would reach error texts and logs.
  if (address.find('@') != std::string::npos) {
    return Unexpected(errors::New("vault: an address with user information is refused; it is not shown"));
  }
  auto url = s3client::http::ParseURL(address);
  if (!url || (url->Scheme != "http" && url->Scheme != "https") || url->Hostname().empty()) {
    return Unexpected(errors::Errorf("vault: unusable address {:?}", address));
  }
  if (url->Scheme == "http" && !loopbackHost(url->Hostname())) {
    return Unexpected(
        errors::Errorf("vault: address {:?}: plain http is accepted only for a loopback host; use https", address));
  }
  std::string base = url->Scheme + "://" + url->Host + url->Path;
  while (base.ends_with('/')) base.pop_back();
  auto transport = s3client::NewCurlTransport(s3client::TransportOptions{.Secure = url->Scheme == "https"});
  auto http = std::make_shared<s3client::HttpClient>(
      transport, [](s3client::http::Request&, const std::vector<s3client::http::Request>&) {
        // A redirect would carry the token to wherever it points.
        return errors::New("vault: redirects are not followed");
      });
  std::shared_ptr<Client> c(new Client(std::move(base), env("VAULT_NAMESPACE"), std::move(http)));
  c->SetToken(env("VAULT_TOKEN"));
  return c;
}

Client::Client(std::string base, std::string ns, std::shared_ptr<s3client::HttpClient> http)
    : base_(std::move(base)), namespace_(std::move(ns)), http_(std::move(http)) {}

Client::~Client() {
  if (auto t = std::dynamic_pointer_cast<s3client::ClosableTransport>(http_->Transport())) t->Close();
}

void Client::SetToken(std::string token) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
}

std::string Client::Token() const {
  std::lock_guard lock(mu_);
  return token_;
}

Reply Client::Delete(const Context& ctx, const std::string& path) { return send(ctx, "DELETE", path, "", {}); }
Reply Client::List(const Context& ctx, const std::string& path) { return send(ctx, "GET", path, "list=true", {}); }
Reply Client::Read(const Context& ctx, const std::string& path) { return send(ctx, "GET", path, "", {}); }

Reply Client::Write(const Context& ctx, const std::string& path, const json& data) {
  std::string body;
  try {
    body = data.dump();
  } catch (const json::exception&) {
    // Only invalid UTF-8 makes dump fail; the message names no value.
    return Unexpected(errors::Errorf("vault: PUT /v1/{}: a value is not UTF-8 text", path));
  }
  return send(ctx, "PUT", path, "", body);
}

Reply Client::send(const Context& ctx, const std::string& method, const std::string& path, const std::string& query,
                   const std::optional<std::string>& body) {
  const std::string shown = fmt::format("{} /v1/{}", method, path);
  if (!plainPath(path)) return Unexpected(errors::Errorf("vault: {}: invalid path", shown));
  auto url = s3client::http::ParseURL(base_);
  if (!url) return Unexpected(errors::Errorf("vault: {}: invalid path", shown));
  url->Path += "/v1/" + path;
  url->RawPath.clear();
  url->RawQuery = query;
  std::pair<Context, CancelFunc> bounded{ctx, [] {}};
  if (!ctx.Deadline()) bounded = Context::WithTimeout(ctx, kRequestTimeout);
  struct cancelOnExit {
    CancelFunc f;
    ~cancelOnExit() { f(); }
  } guard{bounded.second};

  s3client::http::Request req;
  req.Method = method;
  req.Url = *url;
  req.Ctx = bounded.first;
  if (std::string token = Token(); !token.empty()) s3client::http::HeaderSet(req.Headers, "X-Vault-Token", token);
  if (!namespace_.empty()) s3client::http::HeaderSet(req.Headers, "X-Vault-Namespace", namespace_);
  s3client::http::HeaderSet(req.Headers, "X-Vault-Request", "true");
  if (body) {
    s3client::http::HeaderSet(req.Headers, "Content-Type", "application/json");
    req.Body = std::make_shared<io::StringReader>(*body);
    req.ContentLength = static_cast<int64_t>(body->size());
  }
  auto resp = http_->Do(req);
  if (!resp) {
    // The transport's text names the URL only.
    return Unexpected(errors::Errorf("vault: {}: {}", shown, resp.error()));
  }
  // A reply past the cap is refused unread: a hostile or broken server
  // must not make the process hold what it sends.
  io::LimitReader capped(*resp->Body, kMaxReplyBytes + 1);
  auto text = io::ReadAll(capped);
  (void)resp->Body->Close();
  if (!text) return Unexpected(errors::Errorf("vault: {}: reading the reply: {}", shown, text.error()));
  if (std::cmp_greater(text->size(), kMaxReplyBytes)) {
    return Unexpected(errors::Errorf("vault: {}: reply larger than {} bytes", shown, kMaxReplyBytes));
  }
  const int code = resp->StatusCode;
  json parsed;
  bool isJSON = false;
  if (nestingOf(*text) > kMaxDepth) {
    return Unexpected(errors::Errorf("vault: {}: code {}: reply nested too deeply", shown, resp->StatusCode));
  }
  if (!text->empty()) {
    try {
      parsed = json::parse(*text);
      isJSON = true;
    } catch (const json::exception&) {
    }
  }
  // A write that finds no handler did not happen: only reads, lists and
  // deletes take 404 as "absent".
  if ((code == 404 && method != "PUT") || code == 204) return std::optional<Secret>{};
  if (code < 200 || code > 299) {
    std::string errs = isJSON ? errorsOf(parsed) : std::string();
    return Unexpected(errors::Errorf("vault: {}: code {}{}{}", shown, code, errs.empty() ? "" : ": ", errs));
  }
  if (text->empty()) return std::optional<Secret>{};
  if (!isJSON) return Unexpected(errors::Errorf("vault: {}: reply is not JSON", shown));
  auto secret = parseSecret(parsed);
  if (!secret) return Unexpected(errors::Errorf("{} ({})", secret.error().Message(), shown));
  return std::optional<Secret>(std::move(*secret));
}

}  // namespace vorerero::vault
