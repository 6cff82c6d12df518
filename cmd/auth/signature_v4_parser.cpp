#include "cmd/auth/signature_v4_parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "cmd/auth/text.h"
#include "pkg/base/duration.h"

namespace vorerero::cmd {

namespace {

using authtext::split;
using authtext::trimSpace;

bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int num(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

std::optional<std::chrono::sys_days> parseDay(std::string_view s) {
  if (s.size() != 8 || !digits(s)) return std::nullopt;
  std::chrono::year_month_day d{std::chrono::year(num(s.substr(0, 4))),
                                std::chrono::month(static_cast<unsigned>(num(s.substr(4, 2)))),
                                std::chrono::day(static_cast<unsigned>(num(s.substr(6, 2))))};
  if (!d.ok()) return std::nullopt;
  return std::chrono::sys_days(d);
}

// A tagged field "Tag=value" split at every "=".
parsed<std::string_view> tagged(std::string_view text, std::string_view tag, APIErrorCode wrongTag) {
  auto parts = split(trimSpace(text), '=');
  if (parts.size() != 2) return {.code = ErrMissingFields};
  if (parts[0] != tag) return {.code = wrongTag};
  if (parts[1].empty()) return {.code = ErrMissingFields};
  return {.value = parts[1]};
}

std::string_view first(const http::Values& q, const std::string& key) {
  auto it = q.find(key);
  if (it == q.end() || it->second.empty()) return {};
  return it->second.front();
}

}  // namespace

std::optional<timePoint> parseISO8601(std::string_view s) {
  if (s.size() != 16 || s[8] != 'T' || s[15] != 'Z' || !digits(s.substr(9, 6))) return std::nullopt;
  auto day = parseDay(s.substr(0, 8));
  int h = num(s.substr(9, 2)), m = num(s.substr(11, 2)), sec = num(s.substr(13, 2));
  if (!day || h > 23 || m > 59 || sec > 59) return std::nullopt;
  return timePoint(*day) + std::chrono::hours(h) + std::chrono::minutes(m) + std::chrono::seconds(sec);
}

std::string formatISO8601(timePoint t) {
  auto day = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day d{day};
  std::chrono::hh_mm_ss hms{std::chrono::floor<std::chrono::seconds>(t - day)};
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::string formatYYYYMMDD(timePoint t) { return formatISO8601(t).substr(0, 8); }

std::string credentialHeader::getScope() const {
  return fmt::format("{}/{}/{}/{}", formatYYYYMMDD(scope.date), scope.region, scope.service, scope.request);
}

parsed<credentialHeader> parseCredentialHeader(std::string_view text, std::string_view region,
                                               std::string_view service) {
  text = trimSpace(text);
  size_t eq = text.find('=');
  if (eq == std::string_view::npos) return {.code = ErrMissingFields};
  if (text.substr(0, eq) != "Credential") return {.code = ErrMissingCredTag};
  auto elems = split(trimSpace(text.substr(eq + 1)), '/');
  if (elems.size() < 5) return {.code = ErrCredMalformed};
  credentialHeader c;
  // The key is what precedes the last four elements: a key may hold "/".
  for (size_t i = 0; i + 4 < elems.size(); ++i) {
    if (i > 0) c.accessKey += '/';
    c.accessKey += elems[i];
  }
  if (c.accessKey.size() < 3) return {.code = ErrInvalidAccessKeyID};
  const size_t n = elems.size();
  auto day = parseDay(elems[n - 4]);
  if (!day) return {.code = ErrMalformedCredentialDate};
  c.scope.date = timePoint(*day);
  c.scope.region = std::string(elems[n - 3]);
  if (!region.empty()) {
    auto norm = [](std::string_view r) { return r == "US" ? std::string_view() : r; };
    if (norm(region) != norm(c.scope.region)) return {.code = ErrAuthorizationHeaderMalformed};
  }
  c.scope.service = std::string(elems[n - 2]);
  if (c.scope.service != service) return {.code = ErrInvalidServiceS3};
  c.scope.request = std::string(elems[n - 1]);
  if (c.scope.request != "aws4_request") return {.code = ErrInvalidRequestVersion};
  return {.value = std::move(c)};
}

parsed<std::vector<std::string>> parseSignedHeader(std::string_view text) {
  auto t = tagged(text, "SignedHeaders", ErrMissingSignHeadersTag);
  if (t.code != ErrNone) return {.code = t.code};
  std::vector<std::string> out;
  for (auto h : split(t.value, ';')) out.emplace_back(h);
  return {.value = std::move(out)};
}

parsed<std::string> parseSignature(std::string_view text) {
  auto t = tagged(text, "Signature", ErrMissingSignTag);
  if (t.code != ErrNone) return {.code = t.code};
  return {.value = std::string(t.value)};
}

parsed<signValues> parseSignV4(std::string_view v4Auth, std::string_view region, std::string_view service) {
  std::string auth;
  for (char c : v4Auth) {
    if (c != ' ') auth.push_back(c);
  }
  if (auth.empty()) return {.code = ErrAuthHeaderEmpty};
  if (!auth.starts_with(signV4Algorithm)) return {.code = ErrSignatureVersionNotSupported};
  auto fields = split(trimSpace(std::string_view(auth).substr(signV4Algorithm.size())), ',');
  if (fields.size() != 3) return {.code = ErrMissingFields};
  signValues sv;
  auto cred = parseCredentialHeader(fields[0], region, service);
  if (cred.code != ErrNone) return {.code = cred.code};
  sv.Credential = std::move(cred.value);
  auto headers = parseSignedHeader(fields[1]);
  if (headers.code != ErrNone) return {.code = headers.code};
  sv.SignedHeaders = std::move(headers.value);
  auto sig = parseSignature(fields[2]);
  if (sig.code != ErrNone) return {.code = sig.code};
  sv.Signature = std::move(sig.value);
  return {.value = std::move(sv)};
}

APIErrorCode doesV4PresignParamsExist(const http::Values& query) {
  for (const char* key : {"X-Amz-Algorithm", "X-Amz-Credential", "X-Amz-Signature", "X-Amz-Date", "X-Amz-SignedHeaders",
                          "X-Amz-Expires"}) {
    if (!query.contains(key)) return ErrInvalidQueryParams;
  }
  return ErrNone;
}

parsed<preSignValues> parsePreSignV4(const http::Values& query, std::string_view region, std::string_view service) {
  if (auto code = doesV4PresignParamsExist(query); code != ErrNone) return {.code = code};
  if (first(query, "X-Amz-Algorithm") != signV4Algorithm) return {.code = ErrInvalidQuerySignatureAlgo};
  preSignValues pv;
  auto cred = parseCredentialHeader("Credential=" + std::string(first(query, "X-Amz-Credential")), region, service);
  if (cred.code != ErrNone) return {.code = cred.code};
  pv.Credential = std::move(cred.value);
  auto date = parseISO8601(first(query, "X-Amz-Date"));
  if (!date) return {.code = ErrMalformedPresignedDate};
  pv.Date = *date;
  auto expires = ParseDuration(std::string(first(query, "X-Amz-Expires")) + "s");
  if (!expires) return {.code = ErrMalformedExpires};
  if (expires->count() < 0) return {.code = ErrNegativeExpires};
  if (*expires > maxPresignExpiry) return {.code = ErrMaximumExpires};
  pv.Expires = *expires;
  auto headers = parseSignedHeader("SignedHeaders=" + std::string(first(query, "X-Amz-SignedHeaders")));
  if (headers.code != ErrNone) return {.code = headers.code};
  pv.SignedHeaders = std::move(headers.value);
  auto sig = parseSignature("Signature=" + std::string(first(query, "X-Amz-Signature")));
  if (sig.code != ErrNone) return {.code = sig.code};
  pv.Signature = std::move(sig.value);
  return {.value = std::move(pv)};
}

}  // namespace vorerero::cmd
