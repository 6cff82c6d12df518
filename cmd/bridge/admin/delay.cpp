#include "cmd/bridge/admin/delay.h"

#include <cstdint>

#include "pkg/base/duration.h"

namespace vorerero::bridge::admin {

namespace {

// v / 10^prec as decimal text with trailing zeros (and a bare point) dropped.
std::string withFraction(uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return out;
  std::string digits(static_cast<size_t>(prec), '0');
  for (int i = prec - 1; i >= 0; --i) {
    digits[static_cast<size_t>(i)] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return out + "." + digits;
}

}  // namespace

std::string Delay::ToString() const {
  const int64_t ns = value.count();
  if (ns == 0) return "0s";
  // The magnitude as unsigned, so the most negative count has one too.
  const uint64_t u = ns < 0 ? uint64_t{0} - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  const std::string sign = ns < 0 ? "-" : "";
  constexpr uint64_t kSecond = 1000000000;
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + withFraction(u, 3) + "\u00b5s";
  if (u < kSecond) return sign + withFraction(u, 6) + "ms";
  const uint64_t hours = u / (3600 * kSecond);
  const uint64_t minutes = u / (60 * kSecond) % 60;
  const uint64_t secNanos = u % (60 * kSecond);
  std::string out = sign;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  return out + withFraction(secNanos, 9) + "s";
}

Result<Delay> Delay::UnmarshalJSON(const nlohmann::json& raw) {
  // An array or object never reads as a duration; writing one out first
  // would recurse once per level of nesting, which a body chooses.
  if (raw.is_structured()) return Unexpected(errors::New("invalid duration"));
  std::string text = raw.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const size_t first = text.find_first_not_of('"');
  const size_t last = text.find_last_not_of('"');
  text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
  auto d = ParseDuration(text);
  if (!d) return Unexpected(errors::New("invalid duration"));
  return Delay{*d};
}

}  // namespace vorerero::bridge::admin
