/*
 * Checks bucket names, object names and listing arguments before a storage operation goes ahead.
 * The checks run in a fixed order and stop at the first failure, so the order decides which error
 * a request with several faults gets. Listing of uploads builds on the plain listing check and
 * then has its upload-id marker parsed as a UUID.
 */
#include "cmd/object_api_input_checks.h"

#include <fmt/format.h>

#include "cmd/errors/object_api_errors.h"
#include "cmd/logger/logger.h"
#include "cmd/object_names.h"
#include "pkg/base/encoding.h"
#include "pkg/base/uuid.h"

namespace vorerero::cmd {

namespace {

// Logs and returns the same error, so that a check can do both in one return statement.
Error logged(const Context& ctx, Error err) {
  logger::LogIf(ctx, err);
  return err;
}

}  // namespace

Result<UUID> parseUploadIDUUID(std::string_view text) {
  // text is narrowed below, so the full input is kept for the error message.
  const std::string original(text);
  auto invalid = [&] { return Unexpected(errors::Errorf("invalid UUID format: {:?}", original)); };
  if (text.starts_with("urn:uuid:")) {
    text.remove_prefix(9);
  } else if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    // Only one wrapper is removed: 38 characters in braces become 36, while braces after the urn
    // prefix stay and fail the length test.
    text = text.substr(1, text.size() - 2);
  }
  std::string hex;
  if (text.size() == 36) {
    for (size_t i = 0; i < text.size(); ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // Fails on a missing hyphen as well as on a misplaced one. With the last hyphen at index 24
      // instead of 23, the loop stops at 23.
      if (dash != (text[i] == '-')) return invalid();
      if (!dash) hex.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    hex = text;
  } else {
    return invalid();
  }
  auto raw = encoding::HexDecode(hex);
  if (!raw) return invalid();
  auto id = UUID::FromBytes(*raw);
  if (!id) return invalid();
  return *id;
}

Error checkBucketAndObjectNames(const Context& ctx, const std::string& bucket, const std::string& object) {
  if (!IsValidBucketName(bucket)) return logged(ctx, BucketNameInvalid{.Bucket = bucket});
  // The empty name needs its own test, because an empty prefix is valid.
  if (object.empty() || !IsValidObjectPrefix(object)) {
    return logged(ctx, ObjectNameInvalid{.Bucket = bucket, .Object = object});
  }
  return {};
}

Error checkListObjsArgs(const Context& ctx, const std::string& bucket, const std::string& prefix,
                        const std::string& marker, const std::string& delimiter, ObjectLayer& obj) {
  if (Error err = obj.HeadBucket(ctx, bucket)) return err;
  if (!IsValidObjectPrefix(prefix)) return logged(ctx, ObjectNameInvalid{.Bucket = bucket, .Object = prefix});
  if (!delimiter.empty() && delimiter != "/") return logged(ctx, UnsupportedDelimiter{.Delimiter = delimiter});
  if (!marker.empty() && !hasPrefix(marker, prefix)) {
    return logged(ctx, InvalidMarkerPrefixCombination{.Marker = marker, .Prefix = prefix});
  }
  return {};
}

Error checkListMultipartArgs(const Context& ctx, const std::string& bucket, const std::string& prefix,
                             const std::string& keyMarker, const std::string& uploadIDMarker,
                             const std::string& delimiter, ObjectLayer& obj) {
  if (Error err = checkListObjsArgs(ctx, bucket, prefix, keyMarker, delimiter, obj)) return err;
  if (uploadIDMarker.empty()) return {};
  // Tested before parsing, so a key marker of a/ gives this error whatever the upload id looks
  // like.
  if (keyMarker.ends_with('/')) {
    return logged(ctx, InvalidUploadIDKeyCombination{.UploadIDMarker = uploadIDMarker, .KeyMarker = keyMarker});
  }
  auto id = parseUploadIDUUID(uploadIDMarker);
  if (!id) return logged(ctx, id.error());
  // The nil UUID is well formed and passes the parser, so it has to be refused here.
  if (id->IsNil()) return logged(ctx, MalformedUploadID{.UploadID = uploadIDMarker});
  return {};
}

Error checkObjectArgs(const Context& ctx, const std::string& bucket, const std::string& object, ObjectLayer& obj) {
  if (Error err = obj.HeadBucket(ctx, bucket)) return err;
  if (!IsValidObjectName(object)) return logged(ctx, ObjectNameInvalid{.Bucket = bucket, .Object = object});
  return {};
}

Error checkPutObjectArgs(const Context& ctx, const std::string& bucket, const std::string& object, ObjectLayer& obj,
                         int64_t size) {
  if (Error err = obj.HeadBucket(ctx, bucket)) return err;
  // empty() must come first: front() and back() are undefined on an empty string. A negative size
  // counts as not 0.
  if (object.empty() || object.front() == '/' || (object.back() == '/' && size != 0) || !IsValidObjectPrefix(object)) {
    return ObjectNameInvalid{.Bucket = bucket, .Object = object};
  }
  return {};
}

}  // namespace vorerero::cmd
