// Objects of the B2 gateway: files uploaded in one request with their SHA-1
// at the body's end, read by range, copied through the gateway and deleted
// with every version of the name.
#include "cmd/errors/object_api_errors.h"
#include "cmd/etag.h"
#include "cmd/gateway/b2/b2_objects.h"
#include "cmd/gateway/b2/file_objects.h"
#include "cmd/gateway/b2/object_errors.h"
#include "cmd/get_object_reader.h"
#include "cmd/httprange.h"
#include "cmd/logger/logger.h"
#include "cmd/put_obj_reader.h"

namespace vorerero::cmd::b2 {

namespace {

// A 1000-name page: fewer calls for a name with many versions.
constexpr int64_t kVersionsPage = 1000;

Error logged(const Context& ctx, Error err) {
  logger::LogIf(ctx, err);
  return err;
}

}  // namespace

Result<ObjectInfo> b2Objects::upload(const Context& ctx, const Bucket& b, const std::string& object, io::Reader& data,
                                     int64_t size, Metadata meta) const {
  // B2 needs the body's length before it starts.
  if (size < 0) return Unexpected(Error(NotImplemented{}));
  const std::string contentType = takeContentType(meta);
  auto file = client_.UploadFile(ctx, b.ID, object, contentType, fileInfoOf(meta), data, size);
  if (!file) return Unexpected(b2ToObjectError(logged(ctx, file.error()), {b.Name, object}));
  // The upload's reply describes the new file whole: no further lookup.
  return objectInfoOf(b.Name, *file);
}

Result<std::vector<File>> b2Objects::versionsOf(const Context& ctx, const Bucket& b, const std::string& name) const {
  std::vector<File> out;
  std::string startName = name, startID;
  for (;;) {
    auto page = client_.ListFileVersions(ctx, b.ID, startName, startID, kVersionsPage, name);
    if (!page) return Unexpected(page.error());
    for (File& f : page->Files) {
      if (f.Name == name) out.push_back(std::move(f));
    }
    // Names ascend: once the next one is another, this name is done.
    if (page->NextFileName != name || page->NextFileID.empty()) return out;
    startName = page->NextFileName;
    startID = page->NextFileID;
  }
}

Result<ObjectInfo> b2Objects::GetObjectInfo(const Context& ctx, const std::string& bucket, const std::string& object,
                                            const ObjectOptions&) {
  VORERERO_TRY(Bucket b, this->bucket(ctx, bucket));
  // A HEAD of the download describes the current version in one call.
  auto d = client_.DownloadFileByName(ctx, b.Name, object, 0, 0);
  if (!d) return Unexpected(b2ToObjectError(logged(ctx, d.error()), {bucket, object}));
  (void)d->Body->Close();
  return objectInfoOf(bucket, d->Info);
}

Error b2Objects::GetObject(const Context& ctx, const std::string& bucket, const std::string& object,
                           int64_t startOffset, int64_t length, io::Writer& writer, const std::string&,
                           const ObjectOptions&) {
  if (startOffset < 0) return InvalidRange{};
  VORERERO_TRY(Bucket b, this->bucket(ctx, bucket));
  if (length == 0) return {};
  auto d = client_.DownloadFileByName(ctx, b.Name, object, startOffset, length);
  if (!d) return b2ToObjectError(logged(ctx, d.error()), {bucket, object});
  auto copied = io::Copy(writer, *d->Body);
  (void)d->Body->Close();
  if (!copied) {
    if (copied.error() != io::ErrClosedPipe) logger::LogIf(ctx, copied.error());
    return copied.error();
  }
  return {};
}

Result<std::unique_ptr<GetObjectReader>> b2Objects::GetObjectNInfo(const Context& ctx, const std::string& bucket,
                                                                   const std::string& object, const HTTPRangeSpec* rs,
                                                                   const Header&, LockType, const ObjectOptions& opts) {
  VORERERO_TRY(ObjectInfo oi, GetObjectInfo(ctx, bucket, object, {}));
  VORERERO_TRY(auto ol, cmd::GetOffsetLength(rs, oi.Size));
  if (ol.Length == 0) {
    return NewGetObjectReaderFromReader(std::make_shared<io::StringReader>(""), std::move(oi), opts.CheckCopyPrecondFn,
                                        {});
  }
  // The download streams straight to the reader, no copying task; closing
  // the reader (a client gone) ends the B2 transfer.
  auto d = client_.DownloadFileByName(ctx, bucket, object, ol.Offset, ol.Length);
  if (!d) return Unexpected(b2ToObjectError(logged(ctx, d.error()), {bucket, object}));
  // The bytes are those of the version read, so its description goes with
  // them should the name have changed since.
  if (ToS3ETag(d->Info.ID) != oi.ETag) oi = objectInfoOf(bucket, d->Info);
  std::shared_ptr<io::ReadCloser> body = std::move(d->Body);
  return NewGetObjectReaderFromReader(body, std::move(oi), opts.CheckCopyPrecondFn, {[body] { (void)body->Close(); }});
}

Result<ObjectInfo> b2Objects::PutObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                        PutObjReader& data, const ObjectOptions& opts) {
  VORERERO_TRY(Bucket b, this->bucket(ctx, bucket));
  return upload(ctx, b, object, data, data.Size(), opts.UserDefined);
}

Result<ObjectInfo> b2Objects::CopyObject(const Context& ctx, const std::string& srcBucket, const std::string& srcObject,
                                         const std::string& destBucket, const std::string& destObject,
                                         const ObjectInfo& srcInfo, const ObjectOptions&, const ObjectOptions&) {
  auto src = this->bucket(ctx, srcBucket);
  if (!src) return Unexpected(b2ToObjectError(src.error(), {srcBucket, srcObject}));
  VORERERO_TRY(Bucket dest, this->bucket(ctx, destBucket));
  Metadata meta = srcInfo.UserDefined;
  // B2 keeps the type apart from the file info: without an entry of its
  // own the copy keeps the source's.
  if (!meta.contains("content-type") && !srcInfo.ContentType.empty()) meta["content-type"] = srcInfo.ContentType;
  if (srcInfo.Size == 0) {
    io::StringReader empty("");
    return upload(ctx, dest, destObject, empty, 0, std::move(meta));
  }
  auto d = client_.DownloadFileByName(ctx, src->Name, srcObject, 0, srcInfo.Size);
  if (!d) return Unexpected(b2ToObjectError(logged(ctx, d.error()), {srcBucket, srcObject}));
  auto copied = upload(ctx, dest, destObject, *d->Body, srcInfo.Size, std::move(meta));
  (void)d->Body->Close();
  return copied;
}

Result<ObjectInfo> b2Objects::DeleteObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                           const ObjectOptions&) {
  VORERERO_TRY(Bucket b, this->bucket(ctx, bucket));
  auto versions = versionsOf(ctx, b, object);
  if (!versions) return Unexpected(b2ToObjectError(logged(ctx, versions.error()), {bucket, object}));
  // Every version goes, so no older one comes back; an unfinished large
  // file of the name is an upload in progress and stays.
  bool any = false;
  Error first;
  for (const File& f : *versions) {
    if (f.Action == "start") continue;
    any = any || f.Action == "upload";
    if (Error err = client_.DeleteFileVersion(ctx, f.Name, f.ID); err) {
      logger::LogIf(ctx, err);
      if (!first) first = err;
    }
  }
  if (first) return Unexpected(b2ToObjectError(first, {bucket, object}));
  if (!any) return Unexpected(Error(ObjectNotFound{.Bucket = bucket, .Object = object}));
  return ObjectInfo{};
}

}  // namespace vorerero::cmd::b2
