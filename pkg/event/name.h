// S3 event names and their expansion.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace vorerero::event {

enum Name : int {
  NoName = 0,
  ObjectAccessedAll = 1,
  ObjectAccessedGet = 2,
  ObjectAccessedHead = 3,
  ObjectCreatedAll = 4,
  ObjectCreatedCompleteMultipartUpload = 5,
  ObjectCreatedCopy = 6,
  ObjectCreatedPost = 7,
  ObjectCreatedPut = 8,
  ObjectRemovedAll = 9,
  ObjectRemovedDelete = 10,
};

// "s3:ObjectCreated:Put" and the like; "" for NoName.
std::string String(Name n);
// A "*" name gives the names it stands for, any other name itself.
std::vector<Name> Expand(Name n);
// One of the ten texts exactly; else ErrInvalidEventName with the text.
Result<Name> ParseName(std::string_view s);

// JSON: one string of the text.
void to_json(nlohmann::json& j, Name n);
Result<Name> NameFromJSON(const nlohmann::json& j);

}  // namespace vorerero::event
