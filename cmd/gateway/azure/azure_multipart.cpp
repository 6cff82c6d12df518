// Multipart uploads of the Azure gateway: each part is uncommitted blocks
// of the object's own blob plus a JSON record under the hidden prefix;
// completion commits the named parts' blocks in order.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "cmd/errors/object_api_errors.h"
#include "cmd/gateway/azure/azure_objects.h"
#include "cmd/gateway/azure/metadata.h"
#include "cmd/gateway/azure/multipart_records.h"
#include "cmd/logger/logger.h"
#include "cmd/logger/req_info.h"
#include "cmd/put_obj_reader.h"
#include "cmd/utc_now.h"

namespace vorerero::cmd::azure {

namespace {

// Takes over the string, so callers read its size in an earlier statement, before they move it in
// here.
std::shared_ptr<io::Reader> bytesBody(std::string s) { return std::make_shared<io::StringReader>(std::move(s)); }

}  // namespace

// An upload exists as long as its JSON record does, so this asks for that blob's metadata and
// returns no error when it is found. Callers run it before they touch any block or record.
Error azureObjects::checkUploadIDExists(const Context& ctx, const std::string& bucket, const std::string& object,
                                        const std::string& uploadID) const {
  // The gateway writes records only for well-formed ids; any other id
  // (a '/' or ".." in it) would name blobs outside its upload's records.
  if (checkAzureUploadID(uploadID)) return InvalidUploadID{.UploadID = uploadID};
  // The error is mapped with the caller's bucket and object, not the record's name, so that the
  // comparison below can match. Only a not-found for exactly this pair becomes InvalidUploadID;
  // other failures reach the caller as they are.
  Error err =
      toObjectErr(client_.GetBlobMetadata(ctx, bucket, getAzureMetadataObjectName(object, uploadID)), bucket, object);
  if (const auto* nf = errors::As<ObjectNotFound>(err); nf && nf->Bucket == bucket && nf->Object == object) {
    return InvalidUploadID{.UploadID = uploadID};
  }
  return err;
}

// Follows NextMarker from page to page until it comes back empty. One page that fails, or one name
// that does not parse, fails the whole call, so a caller never gets a partial list.
Result<std::vector<int64_t>> azureObjects::listPartNumbers(const Context& ctx, const std::string& bucket,
                                                           const std::string& object,
                                                           const std::string& uploadID) const {
  const std::string prefix = getAzureMetadataPartPrefix(uploadID, object);
  std::vector<int64_t> numbers;
  std::string marker;
  do {
    // The added slash keeps out names that merely begin with the same characters as the prefix.
    // parseAzurePart gets the prefix without it.
    auto page = client_.ListBlobs(ctx, bucket, prefix + "/", "", marker, 5000);
    if (!page) return Unexpected(toObjectErr(page.error(), bucket, prefix));
    for (const BlobItem& b : page->Blobs) {
      // Names with this ending are skipped before parsing, because a name that parseAzurePart
      // rejects ends the listing with an error.
      if (b.Name.ends_with("azure.json")) continue;
      auto n = parseAzurePart(b.Name, prefix);
      if (!n) return Unexpected(errors::New("Unexpected error"));
      numbers.push_back(*n);
    }
    marker = page->NextMarker;
  } while (!marker.empty());
  // ListObjectParts runs a binary search over these numbers, which needs them ascending.
  std::ranges::sort(numbers);
  return numbers;
}

Result<std::string> azureObjects::NewMultipartUpload(const Context& ctx, const std::string& bucket,
                                                     const std::string& object, const ObjectOptions& opts) {
  // Refused now, not after the parts are sent: the metadata meets the
  // service only with the completion.
  VORERERO_RETURN_IF_ERROR(checkAzureMetadataNames(opts.UserDefined));
  auto uploadID = getAzureUploadID();
  if (!uploadID) {
    logger::LogIf(ctx, uploadID.error());
    return Unexpected(uploadID.error());
  }
  // Writing this record is what makes the upload exist for the later calls. It also holds the user
  // metadata until CompleteMultipartUpload reads it back, since no blob of the object's own is
  // written yet.
  const std::string record = getAzureMetadataObjectName(object, *uploadID);
  std::string body = encodeUploadRecord(azureMultipartMetadata{.Name = object, .Metadata = opts.UserDefined});
  const auto n = static_cast<int64_t>(body.size());
  if (Error err = client_.PutBlob(ctx, bucket, record, bytesBody(std::move(body)), n, {}, {}); err) {
    return Unexpected(toObjectErr(err, bucket, record));
  }
  return *uploadID;
}

Result<PartInfo> azureObjects::PutObjectPart(const Context& ctx, const std::string& bucket, const std::string& object,
                                             const std::string& uploadID, int64_t partID, PutObjReader& data,
                                             const ObjectOptions&) {
  // Checked before any data is sent, so an unknown upload id leaves no blocks behind.
  VORERERO_RETURN_IF_ERROR(checkUploadIDExists(ctx, bucket, object, uploadID));
  VORERERO_RETURN_IF_ERROR(checkAzureUploadID(uploadID));
  partMetadataV1 part;
  // A part of unknown size is sent as blocks too, and recorded with the
  // size it turned out to have.
  VORERERO_TRY(int64_t sent, putBlocks(ctx, bucket, object, data.Reader(), data.Size(), part.BlockIDs));
  // A declared size is recorded as given. With a size of -1 and a stream of 7 MiB, putBlocks
  // returns 7 MiB and that is recorded. CompleteMultipartUpload later tests this number against
  // the minimum part size.
  part.Size = data.Size() >= 0 ? data.Size() : sent;
  // Taken after putBlocks has read the data, because the digest has to cover the whole part.
  // CompleteMultipartUpload compares the client's ETag with this string.
  VORERERO_TRY(part.ETag, data.MD5CurrentHexString());
  // The record is written last: if a block fails, no record names the part's new blocks. A part
  // sent again under the same number writes to the same record name, so the record then lists the
  // newer blocks.
  const std::string record = getAzureMetadataPartName(object, uploadID, partID);
  std::string body = encodePartRecord(part);
  const auto n = static_cast<int64_t>(body.size());
  if (Error err = client_.PutBlob(ctx, bucket, record, bytesBody(std::move(body)), n, {}, {}); err) {
    return Unexpected(toObjectErr(err, bucket, record));
  }
  return PartInfo{.PartNumber = partID,
                  .LastModified = UTCNow(),
                  .ETag = part.ETag,
                  .Size = part.Size,
                  .ActualSize = part.Size,
                  .Checksum = {}};
}

Result<ListPartsInfo> azureObjects::ListObjectParts(const Context& ctx, const std::string& bucket,
                                                    const std::string& object, const std::string& uploadID,
                                                    int64_t partNumberMarker, int64_t maxParts, const ObjectOptions&) {
  VORERERO_RETURN_IF_ERROR(checkUploadIDExists(ctx, bucket, object, uploadID));
  ListPartsInfo result;
  result.Bucket = bucket;
  result.Object = object;
  result.UploadID = uploadID;
  result.MaxParts = maxParts;
  result.PartNumberMarker = partNumberMarker;
  // Every page, in number order; only the parts returned are read.
  VORERERO_TRY(std::vector<int64_t> numbers, listPartNumbers(ctx, bucket, object, uploadID));
  // Starts at the first number strictly above the marker. With parts 1, 2, 5, 7, marker 2 and
  // maxParts 1, part 5 is returned, the result is truncated and the next marker is 5; a call with
  // marker 5 then starts at 7.
  auto it = std::ranges::upper_bound(numbers, partNumberMarker);
  for (; it != numbers.end() && static_cast<int64_t>(result.Parts.size()) < maxParts; ++it) {
    const std::string record = getAzureMetadataPartName(object, uploadID, *it);
    auto body = client_.GetBlobBytes(ctx, bucket, record);
    if (!body) return Unexpected(errors::New("Unexpected error"));
    auto part = decodePartRecord(*body);
    if (!part) {
      logger::LogIf(ctx, part.error());
      return Unexpected(part.error());
    }
    result.Parts.push_back(PartInfo{.PartNumber = *it,
                                    .LastModified = {},
                                    .ETag = part->ETag,
                                    .Size = part->Size,
                                    .ActualSize = part->Size,
                                    .Checksum = {}});
  }
  // Numbers left over mean there is more to list. Parts can be empty here when maxParts is 0, and
  // back() on an empty vector is undefined, hence the test.
  if (it != numbers.end()) {
    result.IsTruncated = true;
    result.NextPartNumberMarker = result.Parts.empty() ? 0 : result.Parts.back().PartNumber;
  }
  return result;
}

// Deletes the part records first and the upload record last. Until the upload record is gone,
// checkUploadIDExists still accepts the id, so an interrupted abort can be repeated. The
// uncommitted blocks themselves are not deleted here.
Error azureObjects::AbortMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& object,
                                         const std::string& uploadID, const std::vector<CompletePart>&) {
  VORERERO_RETURN_IF_ERROR(checkUploadIDExists(ctx, bucket, object, uploadID));
  // Best effort: a failed listing or part deletion is dropped, and only the deletion of the upload
  // record decides the result.
  if (auto numbers = listPartNumbers(ctx, bucket, object, uploadID)) {
    for (int64_t n : *numbers) (void)client_.DeleteBlob(ctx, bucket, getAzureMetadataPartName(object, uploadID, n));
  }
  return client_.DeleteBlob(ctx, bucket, getAzureMetadataObjectName(object, uploadID));
}

// Reads and checks all named parts first, then commits their blocks, then removes the records. A
// failure before or at the commit leaves the records in place, so the client can try again with
// the same upload id.
Result<ObjectInfo> azureObjects::CompleteMultipartUpload(const Context& ctx, const std::string& bucket,
                                                         const std::string& object, const std::string& uploadID,
                                                         const std::vector<CompletePart>& parts, const ObjectOptions&) {
  VORERERO_RETURN_IF_ERROR(checkUploadIDExists(ctx, bucket, object, uploadID));
  VORERERO_RETURN_IF_ERROR(checkAzureUploadID(uploadID));
  const std::string uploadRecord = getAzureMetadataObjectName(object, uploadID);
  auto uploadBody = client_.GetBlobBytes(ctx, bucket, uploadRecord);
  if (!uploadBody) return Unexpected(toObjectErr(uploadBody.error(), bucket, uploadRecord));
  auto upload = decodeUploadRecord(*uploadBody);
  if (!upload) {
    logger::LogIf(ctx, upload.error());
    return Unexpected(toObjectErr(upload.error(), bucket, uploadRecord));
  }
  // Block ids are gathered in the order of the request, which becomes the byte order of the
  // object. If part 1 has blocks a and b and part 2 has block c, the committed list is a, b, c.
  std::vector<std::string> blocks;
  for (size_t i = 0; i < parts.size(); ++i) {
    const CompletePart& cp = parts[i];
    const std::string record = getAzureMetadataPartName(object, uploadID, cp.PartNumber);
    auto body = client_.GetBlobBytes(ctx, bucket, record);
    if (!body) return Unexpected(toObjectErr(body.error(), bucket, record));
    auto part = decodePartRecord(*body);
    if (!part) {
      logger::LogIf(ctx, part.error());
      return Unexpected(toObjectErr(part.error(), bucket, record));
    }
    // The ETag must equal the recorded one as a string. This catches a part that was sent again
    // with other content after the client noted its ETag.
    if (part->ETag != cp.ETag) return Unexpected(Error(InvalidPart{}));
    blocks.insert(blocks.end(), part->BlockIDs.begin(), part->BlockIDs.end());
    // The last part may be of any size: parts of 5, 5 and 1 MiB pass, while 1 MiB followed by 5
    // MiB is refused. An upload with a single part therefore has no minimum.
    if (i + 1 < parts.size() && part->Size < kMinPartSize) {
      return Unexpected(Error(PartTooSmall{.PartSize = part->Size, .PartNumber = cp.PartNumber, .PartETag = cp.ETag}));
    }
  }
  // Converted before the commit, and committed with the block list: the
  // blob never exists without its metadata.
  auto props = s3MetaToAzureProperties(upload->Metadata);
  if (!props) return Unexpected(toObjectErr(props.error(), bucket, object));
  if (Error err = client_.PutBlockList(ctx, bucket, object, blocks, props->Content, props->Metadata); err) {
    return Unexpected(toObjectErr(err, bucket, object));
  }
  // The object is committed by now, so failures in this cleanup do not fail the call. The listing
  // covers the part records the upload has, including parts the request did not name.
  if (auto numbers = listPartNumbers(ctx, bucket, object, uploadID)) {
    for (int64_t n : *numbers) (void)client_.DeleteBlob(ctx, bucket, getAzureMetadataPartName(object, uploadID, n));
  }
  // The tag is added before the deletion below, so that a logged failure carries the upload id.
  logger::GetReqInfo(ctx)->AppendTags("uploadID", uploadID);
  logger::LogIf(ctx, client_.DeleteBlob(ctx, bucket, uploadRecord));
  return GetObjectInfo(ctx, bucket, object, {});
}

// Answers with an empty, successful listing whatever the arguments, and sends no request.
Result<ListMultipartsInfo> azureObjects::ListMultipartUploads(const Context&, const std::string&, const std::string&,
                                                              const std::string&, const std::string&,
                                                              const std::string&, int64_t) {
  return ListMultipartsInfo{};
}

}  // namespace vorerero::cmd::azure
