#include "kolvi/pkg/kolvi/profile.h"

#include <array>
#include <string>

#include "kolvi/pkg/kolvi/errors.h"

namespace kolvi {
namespace {

struct ProfileEntry {
  Profile profile;
  std::string_view name;
  double stepFactor;
};

constexpr std::array<ProfileEntry, 4> kProfiles = {{
    {Profile::kBasic, "basic", 0.015},
    {Profile::kEfficiency, "efficiency", 0.1},
    {Profile::kBalanced, "balanced", 0.15},
    {Profile::kPerformance, "performance", 0.25},
}};

// Lower-cases by Unicode code point. Every profile name is ASCII, so only code
// points whose lower case is ASCII can take part in a match: ASCII letters,
// U+0130 (capital I with dot above, lower case 'i') and U+212A (Kelvin sign,
// lower case 'k'). Any other non-ASCII input cannot match and gives nothing.
std::optional<std::string> lowerForMatch(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto b = static_cast<unsigned char>(name[i]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : static_cast<char>(b));
      ++i;
    } else if (name.substr(i, 2) == "\xC4\xB0") {
      out.push_back('i');
      i += 2;
    } else if (name.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 3;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

vorerero::Result<Profile> ToProfile(std::string_view name) {
  if (const std::optional<std::string> lower = lowerForMatch(name)) {
    for (const ProfileEntry& e : kProfiles) {
      if (e.name == *lower) return e.profile;
    }
  }
  return vorerero::Unexpected(ErrInvalidProfile);
}

namespace detail {

std::optional<double> stepFactor(Profile profile) {
  for (const ProfileEntry& e : kProfiles) {
    if (e.profile == profile) return e.stepFactor;
  }
  return std::nullopt;
}

}  // namespace detail
}  // namespace kolvi
