/*
 * Converts between B2 file records and the object layer's records; takeContentType has to run
 * before fileInfoOf on the same metadata, or the type is copied into the file info as well.
 */
#include "cmd/gateway/b2/file_objects.h"

#include "cmd/etag.h"

namespace vorerero::cmd::b2 {

ObjectInfo objectInfoOf(const std::string& bucket, const File& f) {
  ObjectInfo oi;
  oi.Bucket = bucket;
  oi.Name = f.Name;
  // The timestamp counts milliseconds, so 1500 gives 1.5 s after Time's epoch.
  oi.ModTime = Time{} + std::chrono::milliseconds(f.UploadTimestamp);
  oi.Size = f.Size;
  oi.ETag = ToS3ETag(f.ID);
  oi.ContentType = f.ContentType;
  for (const auto& [k, v] : f.Info) oi.UserDefined[k] = v;
  return oi;
}

std::string takeContentType(Metadata& meta) {
  auto it = meta.find("content-type");
  if (it == meta.end()) return {};
  std::string type = std::move(it->second);
  meta.erase(it);
  return type;
}

FileInfoMap fileInfoOf(const Metadata& meta) { return {meta.begin(), meta.end()}; }

}  // namespace vorerero::cmd::b2
