// The configuration objects a bucket keeps in the meta bucket, removed with
// the bucket.
#pragma once

#include <string>

#include "cmd/object_layer.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace vorerero::cmd {

// Where a bucket's configuration objects live: "buckets/<bucket>/<name>" in
// the meta bucket.
inline constexpr std::string_view bucketConfigPrefix = "buckets";
inline constexpr std::string_view bucketNotificationConfig = "notification.xml";
inline constexpr std::string_view bucketListenerConfig = "listener.json";

// Tells the IAM service the bucket is gone, then removes its notification
// and listener configurations, ignoring their errors. The filesystem store
// calls it when it deletes a bucket.
void deleteBucketMetadata(const Context& ctx, const std::string& bucket, ObjectLayer& objAPI);

// BucketNameInvalid for a name IsValidBucketName refuses (storage is not
// touched); else the result of deleting the notification object.
Error removeNotificationConfig(const Context& ctx, ObjectLayer& objAPI, const std::string& bucket);
// Deletes the listener object (no bucket-name rules) and returns the result;
// a name that would leave the bucket's folder (empty, ".", "..", or with a
// slash) gives BucketNameInvalid without touching storage.
Error removeListenerConfig(const Context& ctx, ObjectLayer& objAPI, const std::string& bucket);

}  // namespace vorerero::cmd
