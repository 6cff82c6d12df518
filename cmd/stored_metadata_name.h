// The spelling object metadata names are stored under, whoever sets them.
#pragma once

#include <string>
#include <string_view>

namespace vorerero::cmd {

// A supported standard header ("Content-Type", in any case) becomes the
// lower-case name a request's metadata stores it under ("content-type",
// which reads take as the object's content type); any other valid field
// name its canonical form, as a request's header carries it
// ("x-amz-meta-colour" -> "X-Amz-Meta-Colour").
std::string storedMetadataName(std::string_view name);

}  // namespace vorerero::cmd
