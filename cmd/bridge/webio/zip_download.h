// The web console's zip download: POST /vorerero/zip/{zip key} with the
// download token of a link issued for that selection and the selection as
// JSON. Every entry is checked for the token's issuer first, then the
// archive is built in a private temporary file and sent, with its length,
// only once it is complete: a failure is an error reply, never a cut
// archive.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/s3api/handlers.h"
#include "pkg/base/error.h"
#include "pkg/http/request.h"

namespace vorerero::bridge::webio {

struct zipSettings {
  int64_t maxBytes = int64_t{10} << 30;  // largest archive built
  std::string tempDir = "/tmp";          // where archives are built
};

http::Handler NewDownloadZipHandler(std::shared_ptr<const cmd::vorereroHandlers> h, zipSettings settings);

// The entry name of key: the prefix removed when key starts with it, and
// the version id, when there is one, marked "(id)" before the last "." of
// the last element (or after it). A name cannot leave the directory it is
// extracted into: leading "/" and "." elements are dropped, and a name with
// a ".." element (or none left) cannot be stored.
Result<std::string> zipEntryName(std::string_view key, std::string_view prefix, std::string_view versionID);

}  // namespace vorerero::bridge::webio
