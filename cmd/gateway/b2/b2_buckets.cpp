// Buckets of the B2 gateway: B2 buckets of the account, their type as the
// bucket policy ("allPublic" is public read), and object listings over
// b2_list_file_names pages.
#include <algorithm>

#include "cmd/auth/bucket_access_policy.h"
#include "cmd/errors/object_api_errors.h"
#include "cmd/gateway/b2/b2_objects.h"
#include "cmd/gateway/b2/file_objects.h"
#include "cmd/gateway/b2/object_errors.h"
#include "cmd/list_objects_v2.h"
#include "cmd/logger/logger.h"

namespace vorerero::cmd::b2 {

namespace {

// B2's largest page of names.
constexpr int64_t kMaxListPage = 1000;

// The creation time stays zero because the client's Bucket is filled with an ID, a name and a type
// only.
BucketInfo bucketInfoOf(const std::string& name) { return BucketInfo{.Name = name, .Region = "", .Created = Time{}}; }

}  // namespace

// New buckets start private, and the requested location is ignored. On success err is empty, and
// both LogIf and b2ToObjectError are called with it all the same.
Error b2Objects::MakeBucketWithLocation(const Context& ctx, const std::string& bucket, const std::string&) {
  Error err = client_.CreateBucket(ctx, bucket, "allPrivate");
  logger::LogIf(ctx, err);
  return b2ToObjectError(err, {bucket});
}

Error b2Objects::HeadBucket(const Context& ctx, const std::string& bucket) {
  // The parameter hides the member function of the same name, hence this->.
  auto b = this->bucket(ctx, bucket);
  return b ? Error() : b.error();
}

Result<BucketInfo> b2Objects::GetBucketInfo(const Context& ctx, const std::string& bucket) {
  VORERERO_TRY(Bucket b, this->bucket(ctx, bucket));
  return bucketInfoOf(b.Name);
}

Result<std::vector<BucketInfo>> b2Objects::ListBuckets(const Context& ctx) {
  VORERERO_TRY(std::vector<Bucket> buckets, listBuckets(ctx));
  std::vector<BucketInfo> out;
  out.reserve(buckets.size());
  for (const Bucket& b : buckets) out.push_back(bucketInfoOf(b.Name));
  return out;
}

// B2 deletes by bucket ID, so the name is looked up first; a failed lookup ends the call before
// anything is deleted.
Error b2Objects::DeleteBucket(const Context& ctx, const std::string& bucket) {
  VORERERO_TRY(Bucket b, this->bucket(ctx, bucket));
  Error err = client_.DeleteBucket(ctx, b.ID);
  logger::LogIf(ctx, err);
  return b2ToObjectError(err, {bucket});
}

// The answer is a constant: neither the bucket's existence nor its real place is checked.
Result<std::string> b2Objects::GetBucketLocation(const Context&, const std::string&) { return std::string(kLocation); }

// Fills one S3 page from as many B2 pages as it takes. Entries that are skipped do not count, so a
// B2 page may yield little or nothing and the loop goes on until the page is proven full, B2 has
// no next name, or an error ends it.
Result<ListObjectsInfo> b2Objects::ListObjects(const Context& ctx, const std::string& bucket, const std::string& prefix,
                                               const std::string& marker, const std::string& delimiter,
                                               int64_t maxKeys) {
  VORERERO_TRY(Bucket b, this->bucket(ctx, bucket));
  ListObjectsInfo result;
  // A page of no keys comes back empty and not truncated, but only after the bucket was found to
  // exist.
  if (maxKeys <= 0) return result;
  maxKeys = std::min(maxKeys, kMaxListPage);
  const auto count = [&] { return static_cast<int64_t>(result.Objects.size() + result.Prefixes.size()); };
  // B2 starts at its start name, S3 after the marker: entries up to the
  // marker are dropped, and one entry more than the page asks tells whether
  // the listing goes on.
  std::string start = marker;
  // The last entry taken, object or folder. It becomes the next marker, and since names up to the
  // marker are dropped, the following page starts right after it.
  std::string last;
  for (;;) {
    // Asks for what is still missing, one entry to detect a further page, and one for the marker
    // itself, which B2 may return first. With maxKeys 2 and marker "b" that is 2 - 0 + 1 + 1 = 4.
    // With maxKeys 1000 and no marker the cap cuts 1001 to 1000, and a second round asks for the 1
    // extra entry.
    const int64_t want = std::min(maxKeys - count() + 1 + (start == marker && !marker.empty() ? 1 : 0), kMaxListPage);
    auto page = client_.ListFileNames(ctx, b.ID, start, want, prefix, delimiter);
    if (!page) {
      logger::LogIf(ctx, page.error());
      return Unexpected(b2ToObjectError(page.error(), {bucket}));
    }
    for (const File& f : page->Files) {
      if (!marker.empty() && f.Name <= marker) continue;
      // Other actions, such as B2's "hide" marker, are not visible objects and must not use up a
      // place in the page.
      if (f.Action != "upload" && f.Action != "folder") continue;
      // The page is full and one more visible entry exists, so the listing is truncated. The test
      // has to come after the two skips, or an entry the client never sees would make it look so.
      if (count() == maxKeys) {
        result.IsTruncated = true;
        result.NextMarker = last;
        return result;
      }
      last = f.Name;
      // With a delimiter B2 reports a common prefix as an entry with action "folder"; it counts
      // towards maxKeys like an object.
      if (f.Action == "folder") {
        result.Prefixes.push_back(f.Name);
      } else {
        result.Objects.push_back(objectInfoOf(bucket, f));
      }
    }
    if (page->NextFileName.empty()) return result;
    // A next name that does not move forward would list the same entries
    // again until the deadline; cutting the listing short would report a
    // partial listing as whole.
    if (page->NextFileName <= start) {
      Error err = errors::Errorf("b2_list_file_names: next file name {:?} does not advance past {:?}",
                                 page->NextFileName, start);
      logger::LogIf(ctx, err);
      return Unexpected(err);
    }
    // From here on start differs from marker, so the extra entry for the marker is no longer asked
    // for.
    start = page->NextFileName;
  }
}

// Runs on the V1 listing: the continuation token and startAfter are reduced to one marker, and the
// V1 page is converted back. The unnamed flag is ignored.
Result<ListObjectsV2Info> b2Objects::ListObjectsV2(const Context& ctx, const std::string& bucket,
                                                   const std::string& prefix, const std::string& continuationToken,
                                                   const std::string& delimiter, int64_t maxKeys, bool,
                                                   const std::string& startAfter) {
  VORERERO_TRY(
      ListObjectsInfo page,
      ListObjects(ctx, bucket, prefix, ListObjectsV2Marker(continuationToken, startAfter), delimiter, maxKeys));
  return ListObjectsV2FromV1(std::move(page), continuationToken);
}

// B2 has only a bucket type to hold a policy, so just the public read policy can be stored. A
// policy that cannot be judged gives its own error, any other policy NotImplemented, and both are
// decided before the bucket is looked up.
Error b2Objects::SetBucketPolicy(const Context& ctx, const std::string& bucket, const policy::Policy& p) {
  auto publicRead = IsPublicReadPolicy(p, bucket);
  if (!publicRead) {
    logger::LogIf(ctx, publicRead.error());
    return b2ToObjectError(publicRead.error(), {bucket});
  }
  if (!*publicRead) {
    logger::LogIf(ctx, NotImplemented{});
    return NotImplemented{};
  }
  VORERERO_TRY(Bucket b, this->bucket(ctx, bucket));
  Error err = client_.UpdateBucket(ctx, b.ID, "allPublic");
  logger::LogIf(ctx, err);
  return b2ToObjectError(err);
}

// The policy is rebuilt from the bucket type and not read from anywhere; a bucket of another type
// than "allPublic" is reported as having none.
Result<std::shared_ptr<policy::Policy>> b2Objects::GetBucketPolicy(const Context& ctx, const std::string& bucket) {
  VORERERO_TRY(Bucket b, this->bucket(ctx, bucket));
  if (b.Type != "allPublic") return Unexpected(Error(BucketPolicyNotFound{.Bucket = bucket, .Object = {}}));
  return PublicReadPolicy(bucket);
}

// Undoes SetBucketPolicy by making the bucket private. No check is made that a policy was set, so
// a bucket that is already private gets the same update.
Error b2Objects::DeleteBucketPolicy(const Context& ctx, const std::string& bucket) {
  VORERERO_TRY(Bucket b, this->bucket(ctx, bucket));
  Error err = client_.UpdateBucket(ctx, b.ID, "allPrivate");
  logger::LogIf(ctx, err);
  return b2ToObjectError(err);
}

}  // namespace vorerero::cmd::b2
