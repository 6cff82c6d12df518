// b2ToObjectError and ParseBadRequestError: B2 failures as object-layer
// errors.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/object_info.h"
#include "pkg/base/error.h"

namespace vorerero::cmd::b2 {

// names: up to three texts, in order the bucket, the object and the upload
// id. The object counts only when exactly two are given, the upload id
// only when three are. Errors that are not B2 replies pass unchanged.
Error b2ToObjectError(const Error& err, std::initializer_list<std::string_view> names = {});

// The refusal of a finish or cancel that B2 answered "bad_request":
// PartTooSmall for the part B2 names ("Part number 2 is smaller than ..."),
// InvalidUploadID for a bad file id, none for anything else.
Error ParseBadRequestError(std::string_view message, const std::string& uploadID,
                           const std::vector<CompletePart>& parts);

}  // namespace vorerero::cmd::b2
