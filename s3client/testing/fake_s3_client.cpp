/*
 * Answers client calls from buckets, objects and multipart uploads held in memory, so tests need
 * no server. An operation usually takes mu_, passes enter, which records its name and may return a
 * failure planted by FailNext, then finds its bucket or upload and works on the maps. Helpers
 * ending in Locked, and enter itself, expect mu_ to be held. An upload gathers parts until
 * CompleteMultipartUpload joins them into an object. The object listings share listPage, whose
 * last entry serves as the marker for the next page.
 */
#include "s3client/testing/fake_s3_client.h"

#include <fmt/format.h>

#include <thread>

#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"
#include "s3client/error_response.h"
#include "s3client/pkg/s3utils/utils.h"

namespace s3client::testing {

namespace {

using vorerero::Unexpected;
namespace io = vorerero::io;

ErrorResponse providerError(std::string code, int status, std::string bucket, std::string key = "") {
  return ErrorResponse{.Code = std::move(code),
                       .BucketName = std::move(bucket),
                       .Key = std::move(key),
                       .RequestID = "fake",
                       .StatusCode = status};
}

std::string md5Hex(std::string_view data) { return vorerero::encoding::HexEncode(vorerero::digest::MD5(data)); }

Time now() { return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()); }

// An Object over a copy of the data.
class memoryObject final : public Object {
 public:
  memoryObject(std::string data, ObjectInfo info) : data_(std::move(data)), info_(std::move(info)) {}
  Result<size_t> Read(std::span<char> buf) override {
    auto n = ReadAt(buf, pos_);
    if (n) pos_ += static_cast<int64_t>(*n);
    return n;
  }
  Result<size_t> ReadAt(std::span<char> buf, int64_t offset) override {
    if (offset < 0) return Unexpected(errInvalidArgument("Negative offset"));
    // The end of the data is 0 bytes, not an error. The check also keeps the subtraction below
    // from wrapping when offset lies past the end.
    if (offset >= static_cast<int64_t>(data_.size())) return size_t{0};
    size_t n = std::min(buf.size(), data_.size() - static_cast<size_t>(offset));
    std::copy_n(data_.data() + offset, n, buf.data());
    return n;
  }
  Result<int64_t> Seek(int64_t offset, int whence) override {
    // 0 counts from the start, 1 from pos_, 2 from the end. Another whence also picks the end
    // here, but the next line refuses it before pos_ changes. A target past the end is allowed,
    // and reads there return 0 bytes.
    int64_t base = whence == 0 ? 0 : whence == 1 ? pos_ : static_cast<int64_t>(data_.size());
    if (whence < 0 || whence > 2 || base + offset < 0) return Unexpected(errInvalidArgument("Invalid seek"));
    pos_ = base + offset;
    return pos_;
  }
  Result<ObjectInfo> Stat() override { return info_; }
  Error Close() override { return {}; }

 private:
  std::string data_;
  ObjectInfo info_;
  int64_t pos_ = 0;
};

// Keys of a bucket after prefix and marker, split by the delimiter.
struct page {
  std::vector<std::string> keys;
  std::vector<std::string> prefixes;
  bool truncated = false;
  // The last entry counted, a key or a prefix; given back as after, it resumes the listing.
  std::string last;
};

page listPage(const std::map<std::string, FakeS3Client::StoredObject>& objects, const std::string& prefix,
              const std::string& after, const std::string& delimiter, int64_t maxKeys) {
  page p;
  if (maxKeys <= 0) maxKeys = 1000;
  int64_t count = 0;
  // upper_bound starts strictly after the marker, so the key that ended one page is not repeated
  // on the next.
  for (auto it = objects.upper_bound(after); it != objects.end(); ++it) {
    const std::string& key = it->first;
    if (!key.starts_with(prefix)) continue;
    std::string entry = key;
    bool isPrefix = false;
    if (!delimiter.empty()) {
      // The search starts behind the prefix, so a delimiter inside the prefix does not count:
      // prefix "a/" and key "a/b/c" give the entry "a/b/".
      size_t d = key.find(delimiter, prefix.size());
      if (d != std::string::npos) {
        entry = key.substr(0, d + delimiter.size());
        isPrefix = true;
      }
    }
    // Keys that share a prefix are neighbours in the sorted map, so comparing with the last prefix
    // is enough to list it once.
    if (isPrefix && !p.prefixes.empty() && p.prefixes.back() == entry) continue;
    // When a page ended on "a/b/", the next one starts at a key such as "a/b/c", which folds to
    // that same prefix. It is not greater than after, so it is dropped rather than listed twice.
    if (isPrefix && entry <= after) continue;
    // Checked only once a further entry is found, so truncated means that more really follows:
    // with maxKeys 2, two entries leave it false and a third sets it.
    if (count == maxKeys) {
      p.truncated = true;
      break;
    }
    (isPrefix ? p.prefixes : p.keys).push_back(entry);
    p.last = entry;
    ++count;
  }
  return p;
}

}  // namespace

// The failure is used once, by the next call that passes the same name to enter. A second FailNext
// for that op before then replaces the first.
void FakeS3Client::FailNext(const std::string& op, Error err) {
  std::lock_guard lock(mu_);
  failNext_[op] = std::move(err);
}

// Returns a copy, which later calls on the fake do not change. An unknown bucket gives an empty
// map, so it cannot be told from an empty bucket here.
std::map<std::string, FakeS3Client::StoredObject> FakeS3Client::Objects(const std::string& bucket) const {
  std::lock_guard lock(mu_);
  auto it = buckets_.find(bucket);
  return it == buckets_.end() ? std::map<std::string, StoredObject>{} : it->second.Objects;
}

std::vector<std::string> FakeS3Client::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// REQUIRES: mu_ is held. The call is recorded before the failure is looked up, so Calls also shows
// the calls that failed.
Error FakeS3Client::enter(const std::string& op) {
  calls_.push_back(op);
  auto it = failNext_.find(op);
  if (it == failNext_.end()) return {};
  Error err = it->second;
  failNext_.erase(it);
  return err;
}

// REQUIRES: mu_ is held, also for as long as the returned pointer is used, since it points into
// buckets_. A malformed name is an invalid argument; only a valid one can give NoSuchBucket.
Result<FakeS3Client::Bucket*> FakeS3Client::bucketLocked(const std::string& name) {
  if (Error err = s3utils::CheckValidBucketName(name)) return Unexpected(errInvalidArgument(err.Message()));
  auto it = buckets_.find(name);
  if (it == buckets_.end()) return Unexpected(providerError("NoSuchBucket", 404, name));
  return &it->second;
}

ObjectInfo FakeS3Client::infoLocked(const std::string& key, const StoredObject& o) const {
  ObjectInfo info{.ETag = o.ETag,
                  .Key = key,
                  .LastModified = o.LastModified,
                  .Size = static_cast<int64_t>(o.Data.size()),
                  .Metadata = o.Metadata};
  info.ContentType = http::HeaderGet(o.Metadata, "Content-Type");
  if (info.ContentType.empty()) info.ContentType = "application/octet-stream";
  for (const auto& [k, v] : o.Metadata) {
    // 11 is the length of "X-Amz-Meta-", so "X-Amz-Meta-Color" is reported as "Color". Only the
    // first value of a header is kept.
    if (k.starts_with("X-Amz-Meta-") && !v.empty()) info.UserMetadata[k.substr(11)] = v.front();
  }
  info.StorageClass = http::HeaderGet(o.Metadata, "X-Amz-Storage-Class");
  return info;
}

Result<UploadInfo> FakeS3Client::putLocked(const std::string& bucket, const std::string& object, std::string data,
                                           const PutObjectOptions& opts) {
  VORERERO_TRY(auto b, bucketLocked(bucket));
  // The digest has to be taken before data is moved into the object, as the moved-from string no
  // longer has dependable contents.
  StoredObject o{.ETag = md5Hex(data), .LastModified = now()};
  o.Data = std::move(data);
  http::HeaderSet(o.Metadata, "Content-Type", opts.ContentType.empty() ? "application/octet-stream" : opts.ContentType);
  for (const auto& [k, v] : opts.UserMetadata) http::HeaderSet(o.Metadata, "X-Amz-Meta-" + k, v);
  if (!opts.StorageClass.empty()) http::HeaderSet(o.Metadata, "X-Amz-Storage-Class", opts.StorageClass);
  // Filled before o is moved into the map, because the ETag and size are read from it. The
  // assignment below replaces an object already stored under the key.
  UploadInfo info{.Bucket = bucket, .Key = object, .ETag = o.ETag, .Size = static_cast<int64_t>(o.Data.size())};
  b->Objects[object] = std::move(o);
  return info;
}

Error FakeS3Client::MakeBucket(const Context&, const std::string& bucket, const MakeBucketOptions& opts) {
  std::lock_guard lock(mu_);
  if (Error e = enter("MakeBucket")) return e;
  if (Error err = s3utils::CheckValidBucketName(bucket)) return errInvalidArgument(err.Message());
  if (buckets_.contains(bucket)) return providerError("BucketAlreadyOwnedByYou", 409, bucket);
  buckets_[bucket] = Bucket{.Created = now(), .Region = opts.Region.empty() ? "us-east-1" : opts.Region};
  return {};
}

Result<bool> FakeS3Client::BucketExists(const Context&, const std::string& bucket) {
  std::lock_guard lock(mu_);
  if (Error e = enter("BucketExists")) return Unexpected(e);
  // A missing bucket is the answer false, not an error. The name is not checked, so a malformed
  // one gives false as well.
  return buckets_.contains(bucket);
}

Error FakeS3Client::HeadBucket(const std::string& bucket) {
  std::lock_guard lock(mu_);
  if (Error e = enter("HeadBucket")) return e;
  auto b = bucketLocked(bucket);
  return b ? Error() : b.error();
}

Result<std::string> FakeS3Client::GetBucketLocation(const Context&, const std::string& bucket) {
  std::lock_guard lock(mu_);
  if (Error e = enter("GetBucketLocation")) return Unexpected(e);
  VORERERO_TRY(auto b, bucketLocked(bucket));
  return (b)->Region;
}

Error FakeS3Client::RemoveBucket(const Context&, const std::string& bucket) {
  std::lock_guard lock(mu_);
  if (Error e = enter("RemoveBucket")) return e;
  VORERERO_TRY(auto b, bucketLocked(bucket));
  if (!b->Objects.empty()) return providerError("BucketNotEmpty", 409, bucket);
  buckets_.erase(bucket);
  return {};
}

Result<std::vector<BucketInfo>> FakeS3Client::ListBuckets(const Context&) {
  std::lock_guard lock(mu_);
  if (Error e = enter("ListBuckets")) return Unexpected(e);
  std::vector<BucketInfo> out;
  for (const auto& [name, b] : buckets_) out.push_back(BucketInfo{.Name = name, .CreationDate = b.Created});
  return out;
}

Result<UploadInfo> FakeS3Client::PutSingleObject(const std::string& bucket, const std::string& object, io::Reader& body,
                                                 const std::string&, const std::string&, int64_t size,
                                                 const PutObjectOptions& opts) {
  // The body is read before mu_ is taken, so a slow reader does not hold up other calls. A failed
  // read is reported only after enter, so the call is still recorded and a planted failure goes
  // first.
  auto data = io::ReadAll(body);
  std::lock_guard lock(mu_);
  if (Error e = enter("PutSingleObject")) return Unexpected(e);
  if (!data) return Unexpected(data.error());
  // A negative size skips the length check. With size 5 and a body of 3 bytes the call fails and
  // nothing is stored.
  if (size >= 0 && static_cast<int64_t>(data->size()) != size) {
    return Unexpected(errUnexpectedEOF(static_cast<int64_t>(data->size()), size, bucket, object));
  }
  return putLocked(bucket, object, std::move(*data), opts);
}

Result<ObjectInfo> FakeS3Client::PutChunkedObject(const Context&, const std::string& bucket, const std::string& object,
                                                  const http::Values&, io::Reader& body, int64_t size,
                                                  const PutObjectOptions& opts) {
  auto data = io::ReadAll(body);
  std::lock_guard lock(mu_);
  if (Error e = enter("PutChunkedObject")) return Unexpected(e);
  if (!data) return Unexpected(data.error());
  if (size >= 0 && static_cast<int64_t>(data->size()) != size) {
    return Unexpected(errUnexpectedEOF(static_cast<int64_t>(data->size()), size, bucket, object));
  }
  VORERERO_TRY(auto info, putLocked(bucket, object, std::move(*data), opts));
  return ObjectInfo{.ETag = info.ETag, .Key = object, .Size = info.Size};
}

Result<ObjectInfo> FakeS3Client::HeadObject(const Context&, const std::string& bucket, const std::string& object) {
  std::lock_guard lock(mu_);
  if (Error e = enter("HeadObject")) return Unexpected(e);
  VORERERO_TRY(auto b, bucketLocked(bucket));
  auto it = b->Objects.find(object);
  if (it == b->Objects.end()) return Unexpected(providerError("NoSuchKey", 404, bucket, object));
  return infoLocked(object, it->second);
}

Result<ObjectReply> FakeS3Client::GetObjectWithRange(const std::string& bucket, const std::string& object,
                                                     const GetObjectOptions& opts) {
  std::lock_guard lock(mu_);
  if (Error e = enter("GetObjectWithRange")) return Unexpected(e);
  VORERERO_TRY(auto b, bucketLocked(bucket));
  auto it = b->Objects.find(object);
  if (it == b->Objects.end()) return Unexpected(providerError("NoSuchKey", 404, bucket, object));
  std::string data = it->second.Data;
  const auto size = static_cast<int64_t>(data.size());
  std::string range = http::HeaderGet(opts.Header(), "Range");
  if (!range.empty()) {
    int64_t start = 0, end = size - 1;
    std::string spec = range.substr(6);  // after "bytes="
    size_t dash = spec.find('-');
    // For an object of 10 bytes, "bytes=-3" starts at 7; a suffix longer than the object starts at
    // 0.
    if (dash == 0) {
      start = std::max<int64_t>(0, size - std::stoll(spec.substr(1)));
    } else {
      start = std::stoll(spec.substr(0, dash));
      // Without a number after the dash the end stays at the last byte, and a larger number is cut
      // to it. For 10 bytes, "bytes=2-4" gives 3 bytes and "bytes=2-99" gives 8.
      if (dash + 1 < spec.size()) end = std::min<int64_t>(end, std::stoll(spec.substr(dash + 1)));
    }
    // An empty object has no byte to start at, yet it answers with empty data instead of 416.
    if (start >= size && size > 0) return Unexpected(providerError("InvalidRange", 416, bucket, object));
    data = start >= size ? "" : data.substr(static_cast<size_t>(start), static_cast<size_t>(end - start + 1));
  }
  ObjectReply reply;
  reply.Info = infoLocked(object, it->second);
  // Size becomes the length of the returned range, not of the whole object.
  reply.Info.Size = static_cast<int64_t>(data.size());
  reply.Header = it->second.Metadata;
  reply.Body = std::make_unique<http::BytesBody>(std::move(data));
  return reply;
}

Result<std::unique_ptr<Object>> FakeS3Client::GetObject(const Context&, const std::string& bucket,
                                                        const std::string& object, const GetObjectOptions&) {
  std::lock_guard lock(mu_);
  if (Error e = enter("GetObject")) return Unexpected(e);
  VORERERO_TRY(auto b, bucketLocked(bucket));
  auto it = b->Objects.find(object);
  if (it == b->Objects.end()) return Unexpected(providerError("NoSuchKey", 404, bucket, object));
  // The reader gets its own copy of the data, so a later put or removal does not change what it
  // reads.
  return std::unique_ptr<Object>(std::make_unique<memoryObject>(it->second.Data, infoLocked(object, it->second)));
}

Result<ObjectInfo> FakeS3Client::CopyObjectWithMetadata(const std::string& dstBucket, const std::string& dstObject,
                                                        const std::string& copySource) {
  std::lock_guard lock(mu_);
  if (Error e = enter("CopyObjectWithMetadata")) return Unexpected(e);
  // The leading slash is optional, and the first slash after it ends the bucket: "/src/a/b" is key
  // "a/b" in bucket "src". Without a slash the whole text is the bucket and the key is empty.
  std::string src = copySource.starts_with("/") ? copySource.substr(1) : copySource;
  size_t slash = src.find('/');
  std::string srcBucket = src.substr(0, slash);
  std::string srcKey = slash == std::string::npos ? "" : src.substr(slash + 1);
  VORERERO_TRY(auto sb, bucketLocked(srcBucket));
  auto it = sb->Objects.find(srcKey);
  if (it == sb->Objects.end()) return Unexpected(providerError("NoSuchKey", 404, srcBucket, srcKey));
  VORERERO_TRY(auto db, bucketLocked(dstBucket));
  // Data, ETag and metadata come from the source; only the time is new. Working on a copy leaves
  // the source entry alone, also when both keys are in the same bucket.
  StoredObject copy = it->second;
  copy.LastModified = now();
  db->Objects[dstObject] = copy;
  return ObjectInfo{.ETag = copy.ETag};
}

Error FakeS3Client::RemoveObject(const Context&, const std::string& bucket, const std::string& object,
                                 const RemoveObjectOptions&) {
  std::lock_guard lock(mu_);
  if (Error e = enter("RemoveObject")) return e;
  VORERERO_TRY(auto b, bucketLocked(bucket));
  b->Objects.erase(object);  // removing an absent key succeeds, as at a provider
  return {};
}

Queue<RemoveObjectError> FakeS3Client::RemoveObjects(const Context& ctx, const std::string& bucket,
                                                     Queue<ObjectInfo> objects, const RemoveObjectsOptions&) {
  auto out = std::make_shared<vorerero::Chan<RemoveObjectError>>(1);
  {
    std::lock_guard lock(mu_);
    // Recorded directly instead of through enter, so a failure planted for "RemoveObjects" is not
    // consumed here. Plant it for "RemoveObject", which runs once for each object received and
    // records its own call.
    calls_.push_back("RemoveObjects");
  }
  // The lock is released by now, as RemoveObject takes mu_ for each key. Only failures are sent,
  // and closing out tells the receiver that the objects queue has come to its end.
  std::thread([this, ctx, bucket, objects, out] {
    while (auto o = objects->Recv()) {
      if (Error err = RemoveObject(ctx, bucket, o->Key, RemoveObjectOptions{})) {
        (void)out->Send(RemoveObjectError{.ObjectName = o->Key, .VersionID = o->VersionID, .Err = err});
      }
    }
    out->Close();
  }).detach();
  return out;
}

Queue<ObjectInfo> FakeS3Client::ListObjects(const Context& ctx, const std::string& bucket,
                                            const ListObjectsOptions& opts) {
  auto out = std::make_shared<vorerero::Chan<ObjectInfo>>(1);
  std::vector<ObjectInfo> items;
  {
    std::lock_guard lock(mu_);
    Error err = enter("ListObjects");
    auto b = err ? Result<Bucket*>(Unexpected(err)) : bucketLocked(bucket);
    if (!b) {
      items.push_back(ObjectInfo{.Err = b.error()});
    } else {
      // A limit of 2^62 puts truncation out of reach, so one page holds the whole listing. Keys
      // are sent first and prefixes after them, not merged into one order.
      page p = listPage((*b)->Objects, opts.Prefix, "", opts.Recursive ? "" : "/", int64_t{1} << 62);
      for (const auto& k : p.keys) items.push_back(infoLocked(k, (*b)->Objects.at(k)));
      for (const auto& pr : p.prefixes) items.push_back(ObjectInfo{.Key = pr});
    }
  }
  // The thread works on its own list, taken under the lock, so changes to the bucket do not affect
  // a listing under way. A send that reports a failure ends the loop, and the queue is closed in
  // either case.
  std::thread([ctx, out, items = std::move(items)] {
    for (const auto& i : items) {
      if (out->Send(i, ctx)) break;
    }
    out->Close();
  }).detach();
  return out;
}

Result<ListBucketResult> FakeS3Client::ListPaginatedObjectsV1(const Context&, const std::string& bucket,
                                                              const std::string& prefix, const std::string& marker,
                                                              const std::string& delimiter, int64_t maxKeys) {
  std::lock_guard lock(mu_);
  if (Error e = enter("ListPaginatedObjectsV1")) return Unexpected(e);
  VORERERO_TRY(auto b, bucketLocked(bucket));
  page p = listPage(b->Objects, prefix, marker, delimiter, maxKeys);
  ListBucketResult r{.Delimiter = delimiter,
                     .IsTruncated = p.truncated,
                     .Marker = marker,
                     .MaxKeys = maxKeys,
                     .Name = bucket,
                     .Prefix = prefix};
  for (const auto& k : p.keys) r.Contents.push_back(infoLocked(k, b->Objects.at(k)));
  for (const auto& pr : p.prefixes) r.CommonPrefixes.push_back({pr});
  if (p.truncated) r.NextMarker = p.last;
  return r;
}

Result<ListBucketV2Result> FakeS3Client::ListPaginatedObjectsV2(const Context&, const std::string& bucket,
                                                                const std::string& prefix,
                                                                const std::string& continuationToken, bool, bool,
                                                                const std::string& delimiter, int64_t maxKeys,
                                                                const std::string& startAfter) {
  std::lock_guard lock(mu_);
  if (Error e = enter("ListPaginatedObjectsV2")) return Unexpected(e);
  VORERERO_TRY(auto b, bucketLocked(bucket));
  // The token is simply the last entry of the page before, so it takes the place of startAfter
  // once there is one.
  std::string after = continuationToken.empty() ? startAfter : continuationToken;
  page p = listPage(b->Objects, prefix, after, delimiter, maxKeys);
  ListBucketV2Result r{.Delimiter = delimiter,
                       .IsTruncated = p.truncated,
                       .MaxKeys = maxKeys,
                       .Name = bucket,
                       .ContinuationToken = continuationToken,
                       .Prefix = prefix,
                       .StartAfter = startAfter};
  for (const auto& k : p.keys) r.Contents.push_back(infoLocked(k, b->Objects.at(k)));
  for (const auto& pr : p.prefixes) r.CommonPrefixes.push_back({pr});
  if (p.truncated) r.NextContinuationToken = p.last;
  return r;
}

Result<InitiateMultipartUploadResult> FakeS3Client::InitiateMultipartUpload(const std::string& bucket,
                                                                            const std::string& object,
                                                                            const PutObjectOptions& opts) {
  std::lock_guard lock(mu_);
  if (Error e = enter("InitiateMultipartUpload")) return Unexpected(e);
  VORERERO_RETURN_IF_ERROR(bucketLocked(bucket));
  std::string id = fmt::format("upload-{}", nextUpload_++);
  // The metadata waits here until completion, because CompleteMultipartUpload gets no options to
  // take it from.
  Upload u{.Bucket = bucket, .Key = object, .Initiated = now()};
  http::HeaderSet(u.Metadata, "Content-Type", opts.ContentType.empty() ? "application/octet-stream" : opts.ContentType);
  for (const auto& [k, v] : opts.UserMetadata) http::HeaderSet(u.Metadata, "X-Amz-Meta-" + k, v);
  uploads_[id] = std::move(u);
  return InitiateMultipartUploadResult{.Bucket = bucket, .Key = object, .UploadID = id};
}

Result<ObjectPart> FakeS3Client::PutObjectPart(const std::string& bucket, const std::string& object,
                                               const std::string& uploadID, io::Reader& body, int64_t partNumber,
                                               const std::string&, const std::string&, int64_t size,
                                               const http::Header&) {
  auto data = io::ReadAll(body);
  std::lock_guard lock(mu_);
  if (Error e = enter("PutObjectPart")) return Unexpected(e);
  if (!data) return Unexpected(data.error());
  auto it = uploads_.find(uploadID);
  if (it == uploads_.end() || it->second.Bucket != bucket || it->second.Key != object) {
    return Unexpected(providerError("NoSuchUpload", 404, bucket, object));
  }
  if (size >= 0 && static_cast<int64_t>(data->size()) != size) {
    return Unexpected(errUnexpectedEOF(static_cast<int64_t>(data->size()), size, bucket, object));
  }
  ObjectPart part{.PartNumber = partNumber,
                  .LastModified = now(),
                  .ETag = md5Hex(*data),
                  .Size = static_cast<int64_t>(data->size())};
  // Parts and Data use the part number as key and are written together; CompleteMultipartUpload
  // checks the one and reads the other. Sending a number again replaces the part in both.
  it->second.Parts[partNumber] = part;
  it->second.Data[partNumber] = std::move(*data);
  return part;
}

Result<ListObjectPartsResult> FakeS3Client::ListObjectParts(const Context&, const std::string& bucket,
                                                            const std::string& object, const std::string& uploadID,
                                                            int64_t partNumberMarker, int64_t maxParts) {
  std::lock_guard lock(mu_);
  if (Error e = enter("ListObjectParts")) return Unexpected(e);
  auto it = uploads_.find(uploadID);
  if (it == uploads_.end()) return Unexpected(providerError("NoSuchUpload", 404, bucket, object));
  if (maxParts <= 0) maxParts = 1000;
  ListObjectPartsResult r{.Bucket = bucket,
                          .Key = object,
                          .UploadID = uploadID,
                          .PartNumberMarker = static_cast<int>(partNumberMarker),
                          .MaxParts = static_cast<int>(maxParts)};
  // The marker is exclusive. With parts 1, 2 and 3 and maxParts 2, marker 0 gives 1 and 2, a next
  // marker of 2 and IsTruncated; marker 2 then gives part 3.
  for (auto p = it->second.Parts.upper_bound(partNumberMarker); p != it->second.Parts.end(); ++p) {
    if (static_cast<int64_t>(r.ObjectParts.size()) == maxParts) {
      r.IsTruncated = true;
      break;
    }
    r.ObjectParts.push_back(p->second);
    r.NextPartNumberMarker = static_cast<int>(p->first);
  }
  return r;
}

Result<ListMultipartUploadsResult> FakeS3Client::ListPaginatedMultipartUploads(
    const Context&, const std::string& bucket, const std::string& prefix, const std::string& delimiter,
    const std::string& keyMarker, const std::string& uploadIDMarker, int64_t maxUploads) {
  std::lock_guard lock(mu_);
  if (Error e = enter("ListPaginatedMultipartUploads")) return Unexpected(e);
  VORERERO_RETURN_IF_ERROR(bucketLocked(bucket));
  ListMultipartUploadsResult r{.Bucket = bucket,
                               .KeyMarker = keyMarker,
                               .UploadIDMarker = uploadIDMarker,
                               .MaxUploads = maxUploads,
                               .Prefix = prefix,
                               .Delimiter = delimiter};
  for (const auto& [id, u] : uploads_) {
    // A key equal to keyMarker stays in the result. delimiter, uploadIDMarker and maxUploads are
    // echoed in the reply but do not filter it.
    if (u.Bucket != bucket || !u.Key.starts_with(prefix) || u.Key < keyMarker) continue;
    r.Uploads.push_back(ObjectMultipartInfo{.Initiated = u.Initiated, .Key = u.Key, .UploadID = id});
  }
  return r;
}

Result<CompleteMultipartUploadResult> FakeS3Client::CompleteMultipartUpload(
    const std::string& bucket, const std::string& object, const std::string& uploadID,
    const s3client::CompleteMultipartUpload& parts) {
  std::lock_guard lock(mu_);
  if (Error e = enter("CompleteMultipartUpload")) return Unexpected(e);
  auto it = uploads_.find(uploadID);
  if (it == uploads_.end() || it->second.Bucket != bucket || it->second.Key != object) {
    return Unexpected(providerError("NoSuchUpload", 404, bucket, object));
  }
  std::string data, digests;
  // Starting from 0 refuses part numbers below 1, and the strict comparison further down refuses a
  // number listed twice.
  int64_t prev = 0;
  for (const auto& p : parts.Parts) {
    auto stored = it->second.Parts.find(p.PartNumber);
    std::string etag = p.ETag;
    // The ETag may arrive in quotes, while the stored one is bare hex, so one pair is removed
    // before comparing.
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
    if (stored == it->second.Parts.end() || stored->second.ETag != etag) {
      // An error leaves the upload and its parts in place, so the caller can correct the list and
      // try again.
      return Unexpected(providerError("InvalidPart", 400, bucket, object));
    }
    if (p.PartNumber <= prev) return Unexpected(providerError("InvalidPartOrder", 400, bucket, object));
    prev = p.PartNumber;
    data += it->second.Data[p.PartNumber];
    // Raw digests of 16 bytes each, not hex, are joined: two parts give 32 bytes, whose MD5 in hex
    // with "-2" behind it is the ETag.
    digests += vorerero::digest::MD5(it->second.Data[p.PartNumber]);
  }
  VORERERO_TRY(auto b, bucketLocked(bucket));
  StoredObject o{.ETag = fmt::format("{}-{}", md5Hex(digests), parts.Parts.size()),
                 .LastModified = now(),
                 .Metadata = it->second.Metadata};
  o.Data = std::move(data);
  std::string etag = o.ETag;
  b->Objects[object] = std::move(o);
  // This comes last, since the data and metadata above are read through it. Parts that were
  // uploaded but not listed are dropped with it.
  uploads_.erase(it);
  return CompleteMultipartUploadResult{.Bucket = bucket, .Key = object, .ETag = etag};
}

Error FakeS3Client::AbortMultipartUpload(const std::string& bucket, const std::string& object,
                                         const std::string& uploadID) {
  std::lock_guard lock(mu_);
  if (Error e = enter("AbortMultipartUpload")) return e;
  // Erasing the upload drops its parts too. A second abort of the same ID finds nothing and gives
  // NoSuchUpload.
  if (uploads_.erase(uploadID) == 0) return providerError("NoSuchUpload", 404, bucket, object);
  return {};
}

// No request is sent: the call is recorded and fails with 501, unless a planted error comes first.
// NewRequest behaves the same way.
Result<http::Response> FakeS3Client::Do(http::Request&, const std::string&, const std::string&) {
  std::lock_guard lock(mu_);
  if (Error e = enter("Do")) return Unexpected(e);
  return Unexpected(providerError("NotImplemented", 501, ""));
}

Result<http::Request> FakeS3Client::NewRequest(const Context&, const std::string&, const RequestMetadata&) {
  std::lock_guard lock(mu_);
  if (Error e = enter("NewRequest")) return Unexpected(e);
  return Unexpected(providerError("NotImplemented", 501, ""));
}

void FakeS3Client::ResetRawHeaders() {
  rawRequest_.clear();
  rawResponse_.clear();
}

// Merges by name: a name given again gets the new values, and names from earlier calls stay until
// ResetRawHeaders.
void FakeS3Client::SetRawRequestHeaders(const http::Header& headers) {
  for (const auto& [k, v] : headers) rawRequest_[k] = v;
}

void FakeS3Client::SetRawResponseHeaders(const http::Header& headers) {
  for (const auto& [k, v] : headers) rawResponse_[k] = v;
}

}  // namespace s3client::testing
