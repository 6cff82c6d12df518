// Identifiers of notification targets and their ARNs.
#pragma once

#include <compare>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace vorerero::event {

struct ARN;

struct TargetID {
  std::string ID;
  std::string Name;

  // "ID:Name".
  std::string String() const { return ID + ":" + Name; }
  ARN ToARN(std::string region) const;
  friend auto operator<=>(const TargetID&, const TargetID&) = default;
};

// JSON: a string "ID:Name".
void to_json(nlohmann::json& j, const TargetID& id);
// Exactly two ":"-separated parts (either may be empty), else "invalid
// TargetID format '<text>'".
Result<TargetID> parseTargetID(std::string_view s);
Result<TargetID> TargetIDFromJSON(const nlohmann::json& j);

// A target ID in a region. Its JSON form is that of its TargetID.
struct ARN : TargetID {
  std::string region;

  // "arn:dezod:sqs:<region>:<ID>:<Name>"; "" when all three are empty.
  std::string String() const;
  friend bool operator==(const ARN&, const ARN&) = default;
};

// "arn:dezod:sqs:" and six ":"-separated parts with ID and name not empty
// (the region may be); else ErrInvalidARN with the text.
Result<ARN> parseARN(std::string_view s);

}  // namespace vorerero::event
