// Identifiers, secrets and ARNs of the IAM entities, and the built-in
// administrator's fixed id.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/ascii.h"
#include "pkg/base/uuid.h"

namespace vorerero::iamsys::models {

inline constexpr std::string_view kArnPrefix = "arn:aws:iam::vorerero:";

// The administrator is the user with this id, whatever its name.
inline constexpr UUID AdministratorID(std::array<uint8_t, 16>{0xa0, 0x02, 0x30, 0x58, 0xdd, 0xac, 0x42, 0x24, 0x8a,
                                                              0xf2, 0x48, 0xfa, 0xb7, 0xfa, 0xc8, 0xd7});

// kArnPrefix + type ("user", "group", "policy") + path + name.
inline std::string Arn(std::string_view type, std::string_view path, std::string_view name) {
  std::string a(kArnPrefix);
  a.append(type).append(path).append(name);
  return a;
}

// Names are matched through their lower-case copy. Valid names are ASCII,
// so ASCII lower case is the whole rule.
inline std::string CiName(std::string_view name) {
  std::string s(name);
  for (char& c : s) c = ascii::Lower(c);
  return s;
}

// prefix ("AIDA", "AGPA", "ANPA") and the base32 extended-hex form of 25
// random bytes (40 characters, no padding).
std::string newID(std::string_view prefix);
// "AIKA" and 16 characters of 0-9A-Z.
std::string newAccessKeyID();
// 40 characters of "+/0-9@A-Za-z".
std::string newSecretAccessKey();

}  // namespace vorerero::iamsys::models
