#include "cmd/bucket_metadata.h"

#include "cmd/errors/object_api_errors.h"
#include "cmd/fs_paths.h"
#include "cmd/object_names.h"
#include "pkg/iamsys/bucket_policy.h"

namespace vorerero::cmd {

namespace {

// pathJoin cleans "." and ".." away, so such a name, an empty one or one
// with a slash would delete some other object of the meta bucket.
bool staysInBucketFolder(std::string_view bucket) {
  return !bucket.empty() && bucket != "." && bucket != ".." && bucket.find('/') == std::string_view::npos;
}

Error deleteBucketConfig(const Context& ctx, ObjectLayer& objAPI, const std::string& bucket, std::string_view name) {
  if (!staysInBucketFolder(bucket)) return BucketNameInvalid{.Bucket = bucket};
  std::string object = pathJoin({bucketConfigPrefix, bucket, name});
  auto deleted = objAPI.DeleteObject(ctx, std::string(dezodMetaBucket), object, ObjectOptions{});
  return deleted ? Error() : deleted.error();
}

}  // namespace

void deleteBucketMetadata(const Context& ctx, const std::string& bucket, ObjectLayer& objAPI) {
  iamsys::OnBucketDeleted(bucket);
  // Buckets without such configuration are the rule: nothing to report.
  (void)removeNotificationConfig(ctx, objAPI, bucket);
  (void)removeListenerConfig(ctx, objAPI, bucket);
}

Error removeNotificationConfig(const Context& ctx, ObjectLayer& objAPI, const std::string& bucket) {
  if (!IsValidBucketName(bucket)) return BucketNameInvalid{.Bucket = bucket};
  return deleteBucketConfig(ctx, objAPI, bucket, bucketNotificationConfig);
}

Error removeListenerConfig(const Context& ctx, ObjectLayer& objAPI, const std::string& bucket) {
  return deleteBucketConfig(ctx, objAPI, bucket, bucketListenerConfig);
}

}  // namespace vorerero::cmd
