// Decoding of listing replies (package-internal): names in the "url"
// encoding, listed objects, owners and common prefixes, and the start of a
// streaming listing task.
#pragma once

#include <functional>
#include <pugixml.hpp>
#include <string>
#include <string_view>

#include "s3client/error_response.h"
#include "s3client/listing_records.h"
#include "s3client/s3_client.h"

namespace s3client {

// The name unescaped as a URL query component when encodingType is "url";
// unchanged otherwise.
vorerero::Result<std::string> decodeS3Name(std::string_view name, std::string_view encodingType);

// One Contents (or Version) element as object information.
vorerero::Result<ObjectInfo> decodeListedObject(const pugi::xml_node& node);
s3client::Owner decodeOwner(const pugi::xml_node& node);
std::vector<CommonPrefix> decodeCommonPrefixes(const pugi::xml_node& page);

// The error of a truncated page that gives no way to the next one: a
// listing that asked for the same page again would never end.
ErrorResponse errNoWayForward(std::string_view what);

// Runs body on a thread of its own with the sending end of a new queue of
// capacity 1, which is closed when body returns; returns the receiving end.
template <class T>
Queue<T> startListing(std::function<void(vorerero::Chan<T>&)> body);

}  // namespace s3client
