/*
 * Converts target IDs and ARNs to and from their colon-separated text, and target IDs also to and
 * from JSON. Both parsers cut the text with split and then check the number of parts, so an ID or
 * name that itself holds a colon yields text they refuse. Bad input comes back as an error in the
 * Result.
 */
#include "pkg/event/target_id.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "pkg/event/errors.h"

namespace vorerero::event {

namespace {

// Keeps empty parts, so "a:" gives "a" and "", and empty text gives one empty part; callers can
// therefore rely on the count. The parts are views into s, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

constexpr std::string_view arnPrefix = "arn:dezod:sqs:";

}  // namespace

ARN TargetID::ToARN(std::string region) const {
  ARN a;
  a.ID = ID;
  a.Name = Name;
  a.region = std::move(region);
  return a;
}

void to_json(nlohmann::json& j, const TargetID& id) { j = id.String(); }

Result<TargetID> parseTargetID(std::string_view s) {
  auto parts = split(s, ':');
  if (parts.size() != 2) return Unexpected(errors::Errorf("invalid TargetID format '{}'", s));
  return TargetID{std::string(parts[0]), std::string(parts[1])};
}

Result<TargetID> TargetIDFromJSON(const nlohmann::json& j) {
  if (!j.is_string()) return Unexpected(errors::New("TargetID must be a JSON string"));
  return parseTargetID(j.get<std::string>());
}

std::string ARN::String() const {
  if (ID.empty() && Name.empty() && region.empty()) return "";
  return std::string(arnPrefix) + region + ":" + ID + ":" + Name;
}

Result<ARN> parseARN(std::string_view s) {
  auto invalid = [&] { return Unexpected(ErrInvalidARN{.ARN = std::string(s)}); };
  if (!s.starts_with(arnPrefix)) return invalid();
  auto parts = split(s, ':');
  // The prefix fills parts 0 to 2, so the region is part 3: "arn:dezod:sqs::1:hook" has an empty
  // region, ID "1" and name "hook".
  if (parts.size() != 6 || parts[4].empty() || parts[5].empty()) return invalid();
  ARN a;
  a.region = std::string(parts[3]);
  a.ID = std::string(parts[4]);
  a.Name = std::string(parts[5]);
  return a;
}

}  // namespace vorerero::event
