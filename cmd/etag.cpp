/*
 * Computes, shapes and seals the ETags of stored objects. Content hashes are MD5, and GenETag
 * makes a tag from a random UUID instead, so it says nothing about the content.
 */
#include "cmd/etag.h"

#include "cmd/logger/logger.h"
#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"
#include "pkg/base/uuid.h"

namespace vorerero::cmd {

// Returns the 16 raw digest bytes; getMD5Hash gives the same digest as 32 hex characters.
std::string getMD5Sum(std::string_view data) { return digest::MD5(data); }

std::string getMD5Hash(std::string_view data) { return encoding::HexEncode(digest::MD5(data)); }

// Hashes the parts' raw digests joined in list order, not their hex text, and appends the count.
// Two parts give the MD5 of 32 bytes, then "-2". An ETag that is not hex is logged and ends the
// call with the decoding error.
Result<std::string> getCompleteMultipartMD5(const Context& ctx, const std::vector<CompletePart>& parts) {
  std::string finalMD5Bytes;
  finalMD5Bytes.reserve(parts.size() * 16);
  for (const auto& part : parts) {
    auto md5Bytes = encoding::HexDecode(part.ETag);
    if (!md5Bytes) {
      logger::LogIf(ctx, md5Bytes.error());
      return Unexpected(md5Bytes.error());
    }
    finalMD5Bytes += *md5Bytes;
  }
  return fmt::format("{}-{}", getMD5Hash(finalMD5Bytes), parts.size());
}

std::string ToS3ETag(std::string_view etag) {
  if (etag.starts_with('"')) etag.remove_prefix(1);
  if (etag.ends_with('"')) etag.remove_suffix(1);
  std::string out(etag);
  // The suffix is added once: a quoted abc becomes abc-1, and abc-1 stays as it is.
  if (!out.ends_with("-1")) out += "-1";
  return out;
}

std::string mustGetUUID() { return UUID::NewRandom().String(); }

std::string GenETag() { return ToS3ETag(getMD5Hash(mustGetUUID())); }

Result<std::string> sealETag(const crypto::ObjectKey& key, std::string_view md5) {
  if (key.IsZero()) return std::string(md5);
  return key.SealETag(md5);
}

}  // namespace vorerero::cmd
