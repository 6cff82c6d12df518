// fs.json: the metadata file of every object and of every multipart
// upload of the filesystem store, and its in-memory record fsMetaV1.
//
// The file is one compact JSON object, members in the record's order
// ("version", "checksum", then "meta" and "parts" when not empty), "meta"
// sorted by key, "<", ">" and "&" escaped. A record is owned by one task.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/fs/fs_primitives.h"
#include "cmd/object_info.h"
#include "pkg/base/context.h"
#include "pkg/lock/locked_file.h"

namespace vorerero::cmd::fs {

inline constexpr std::string_view fsMetaJSONFile = "fs.json";
inline constexpr std::string_view fsMetaVersion = "1.0.2";
// The ETag of an object whose metadata file is missing or empty.
inline constexpr std::string_view defaultEtag = "00000000000000000000000000000000-1";
// The MD5 of no bytes: the ETag of a directory object.
inline constexpr std::string_view emptyETag = "d41d8cd98f00b204e9800998ecf8427e";

// A bit-rot checksum description; the store never records one.
struct FSChecksumInfoV1 {
  std::string Algorithm;
  int64_t Blocksize = 0;
  std::vector<std::string> Hashes;  // raw bytes; hex in the file
};

struct fsMetaV1 {
  std::string Version;
  FSChecksumInfoV1 Checksum;
  Metadata Meta;
  std::vector<ObjectPartInfo> Parts;  // ascending by number

  // Version is "1.0.0", "1.0.1" or "1.0.2".
  bool IsValid() const;

  // The object record for the data file's status fi (nullptr: none).
  // Changes Meta in place (content type, directory ETag, a "STANDARD"
  // storage class dropped), as a writer of the record afterwards sees.
  ObjectInfo ToObjectInfo(const std::string& bucket, const std::string& object, const FileInfo* fi);

  // The position of part number in Parts, or -1.
  int ObjectPartIndex(int64_t number) const;
  // Records a part; an entry of the same number is replaced in place.
  void AddObjectPart(int64_t number, const std::string& name, const std::string& etag, int64_t size);

  // The serialised form.
  std::string Marshal() const;
  // Replaces the file's content with the record. REQUIRES: f is held under
  // an exclusive lock. The file's size after writing.
  // sync false: the content is not made durable.
  Result<int64_t> WriteTo(lock::File& f, bool sync = true) const;
  // Fills Version, Parts and Meta from f (read at offsets, whole). errEOF
  // for an empty file, errCorruptedFormat for a version outside the three
  // (logged with the file's path as tag); the record is unchanged then.
  Result<int64_t> ReadFrom(const Context& ctx, const lock::File& f);
};

// A record with version "1.0.2" and meta.
fsMetaV1 newFSMetaV1(Metadata meta = {});

// Readers of single members of a file's bytes (the first JSON value; bytes
// after it are ignored). Malformed members read as empty values.
std::string parseFSVersion(std::string_view data);
Metadata parseFSMetaMap(std::string_view data);
std::vector<ObjectPartInfo> parseFSPartsArray(std::string_view data);

// Same length, and position by position the same number and byte-equal
// ETags.
bool isPartsSame(const std::vector<ObjectPartInfo>& uploaded, const std::vector<CompletePart>& completed);

// The extension of an object name: from its last "." to the end, unless a
// "/" follows that dot; empty otherwise.
std::string objectExtension(std::string_view object);

// The whole content of f, read at offsets up to its current size.
Result<std::string> readWhole(const lock::File& f);

// A JSON string literal of s: standard escapes, "<", ">" and "&" as
// \u003c, \u003e, \u0026, invalid UTF-8 as U+FFFD.
void appendJSONString(std::string& out, std::string_view s);

}  // namespace vorerero::cmd::fs
