// Version-2 listings paged over version-1 listings, for object layers
// whose backend has only the one kind of marker.
#pragma once

#include <string>

#include "cmd/object_info.h"

namespace vorerero::cmd {

// For layers that page version 2 over version 1: the version-1 marker of a
// version-2 request (the token, else the start-after name; both name an
// exclusive start), and the version-2 page of the version-1 page it read.
// A truncated page always carries a next token: the version-1 marker, else
// the last name it holds, so a client never restarts from the beginning.
const std::string& ListObjectsV2Marker(const std::string& continuationToken, const std::string& startAfter);
ListObjectsV2Info ListObjectsV2FromV1(ListObjectsInfo page, const std::string& continuationToken);

}  // namespace vorerero::cmd
