// uploads.json: the unfinished multipart uploads of one object, earliest
// first. The store never keeps a list with no entries: it deletes the file.
#pragma once

#include <string>
#include <vector>

#include "cmd/object_info.h"
#include "pkg/base/error.h"
#include "pkg/lock/locked_file.h"

namespace vorerero::cmd::fs {

inline constexpr std::string_view uploadsJSONFile = "uploads.json";

struct uploadInfo {
  std::string UploadID;
  bool Deleted = false;  // written false, kept as read, never consulted
  Time Initiated{};
};

struct uploadsV1 {
  std::string Version;
  std::string Format;
  std::vector<uploadInfo> Uploads;

  // Appends the upload and orders the list by initiation time.
  void AddUploadID(const std::string& uploadID, Time initiated);
  // Removes the first entry of uploadID; nothing when it is not listed.
  void RemoveUploadID(const std::string& uploadID);
  bool IsEmpty() const { return Uploads.empty(); }

  // Replaces the file's content with the list. REQUIRES: f is held under
  // an exclusive lock. The length written.
  Result<int64_t> WriteTo(lock::File& f) const;
  // Reads the whole file at offsets: errEOF for an empty file, a decoding
  // error for one that holds no list.
  Result<int64_t> ReadFrom(const lock::File& f);
};

// A new list: version "1.0.0", format "fs".
uploadsV1 newUploadsV1();

// RFC 3339 in UTC with as many fractional digits as needed, "Z" zone.
std::string formatRFC3339Nano(Time t);
Result<Time> parseRFC3339(std::string_view text);

}  // namespace vorerero::cmd::fs
