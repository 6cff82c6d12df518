// The S3 replies' XML: their namespace and declaration; the writer is the
// one every package's replies use (pkg/xml).
#pragma once

#include <string_view>

#include "pkg/xml/writer.h"

namespace vorerero::cmd {

// The namespace of S3 replies (API version 2006-03-01).
inline constexpr std::string_view s3XMLNamespace = "http://s3.amazonaws.com/doc/2006-03-01/";

// The declaration line every encoded reply begins with.
inline constexpr std::string_view xmlHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

using xmlWriter = xml::Writer;

}  // namespace vorerero::cmd
