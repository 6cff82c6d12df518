// UUIDs: random version 4, and the canonical 36-character lower-case form.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace vorerero {

class UUID {
 public:
  // The all-zero ("nil") UUID.
  constexpr UUID() = default;
  explicit constexpr UUID(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

  static UUID NewRandom();
  // From 16 raw bytes; fails on any other length.
  static Result<UUID> FromBytes(std::string_view bytes);
  // Accepts the canonical form, in either case.
  static Result<UUID> Parse(std::string_view text);

  std::string String() const;
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }
  bool IsNil() const { return *this == UUID(); }

  friend constexpr auto operator<=>(const UUID&, const UUID&) = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

}  // namespace vorerero
