// Reading one JSON record from a metadata file (for .cpp files only: it
// brings in nlohmann-json).
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/lock/locked_file.h"

namespace vorerero::cmd::fs {

// The first JSON value of data; bytes after it are ignored (a record saved
// over a longer one may leave some after a failed write). Discarded when
// data holds none.
nlohmann::json parseFirstValue(std::string_view data);

// The first JSON value of f's whole content, read at offsets; an error for
// a read failure or when there is no value.
Result<nlohmann::json> loadJSONRecord(const lock::File& f);

}  // namespace vorerero::cmd::fs
