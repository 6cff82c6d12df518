// HTTP header fields of the S3 client's requests and replies.
//
// A Header maps a name to its values in order. Names are stored as given:
// the helpers below store and find them in canonical form
// ("x-amz-date" -> "X-Amz-Date"), while direct map access keeps any other
// spelling (one provider wants lower-case names on the wire).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/http_text.h"

namespace s3client::http {

using Header = std::map<std::string, std::vector<std::string>>;

// First letter and every letter after "-" upper case, the rest lower case; a
// name holding a byte that a header name may not hold comes back unchanged.
using vorerero::httptext::CanonicalHeaderKey;

// The first value of the canonical name, or "".
std::string HeaderGet(const Header& h, std::string_view name);
// The values of the canonical name, or nullptr.
const std::vector<std::string>* HeaderValues(const Header& h, std::string_view name);
// Replaces the values of the canonical name with one value.
void HeaderSet(Header& h, std::string_view name, std::string value);
// Appends a value to the canonical name.
void HeaderAdd(Header& h, std::string_view name, std::string value);
void HeaderDel(Header& h, std::string_view name);

// Looks a name up without regard to case (for maps filled as stored).
const std::vector<std::string>* HeaderFold(const Header& h, std::string_view name);

}  // namespace s3client::http
