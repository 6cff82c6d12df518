// Objects of the Azure gateway: block blobs read by range, written in one
// request below 10 MiB and as 100 MiB blocks from there on, copied inside
// the account and deleted.
#include <algorithm>

#include "cmd/errors/object_api_errors.h"
#include "cmd/etag.h"
#include "cmd/gateway/azure/azure_objects.h"
#include "cmd/gateway/azure/metadata.h"
#include "cmd/get_object_reader.h"
#include "cmd/logger/logger.h"
#include "cmd/put_obj_reader.h"
#include "pkg/base/encoding.h"
#include "s3client/pkg/http/date.h"

namespace vorerero::cmd::azure {

namespace {

// Takes the properties by value, and callers move theirs in, so anything they need afterwards must
// be saved first.
ObjectInfo objectInfoOf(const std::string& bucket, const std::string& object, BlobProperties props) {
  ObjectInfo oi;
  oi.Bucket = bucket;
  oi.Name = object;
  // A date that does not parse leaves ModTime at its default instead of failing the request.
  if (auto t = s3client::http::ParseHTTPDate(props.LastModified)) oi.ModTime = *t;
  oi.Size = props.Content.ContentLength;
  oi.ETag = azureETag(props.Etag, props.Content.ContentMD5, &props.Metadata);
  oi.ContentType = props.Content.ContentType;
  oi.ContentEncoding = props.Content.ContentEncoding;
  oi.UserDefined = azurePropertiesToS3Meta(props.Metadata, props.Content);
  return oi;
}

// Reads up to max bytes, growing the buffer as data comes, so a short
// stream holds only what it sent.
Result<std::string> readBlock(io::Reader& r, int64_t max) {
  // The buffer grows by at most 1 MiB per read and is then cut back to what arrived. A read of 300
  // KiB takes it from 0 to 1 MiB and back to 300 KiB. A read of 0 bytes counts as the end, so a
  // result shorter than max means the stream is finished; callers rely on that.
  constexpr int64_t kStep = int64_t{1} << 20;
  std::string buf;
  while (static_cast<int64_t>(buf.size()) < max) {
    const size_t old = buf.size();
    buf.resize(old + static_cast<size_t>(std::min(kStep, max - static_cast<int64_t>(old))));
    VORERERO_TRY(size_t n, r.Read(std::span<char>(buf.data() + old, buf.size() - old)));
    buf.resize(old + n);
    if (n == 0) break;
  }
  return buf;
}

// Wraps a reader the caller keeps: the empty deleter leaves it alone when the last pointer goes.
// The reader must outlive each use of the result.
std::shared_ptr<io::Reader> borrowed(io::Reader& r) {
  return {&r, [](io::Reader*) {}};
}

// Azure wants block ids in Base64 and of equal length within one blob, which encoded UUIDs of a
// fixed length satisfy. Fresh ids also keep the parts of an upload, which share one blob, from
// replacing each other's blocks.
std::string newBlockID() { return encoding::Base64Encode(mustGetUUID()); }

}  // namespace

// The blocks stay uncommitted until a caller passes the ids to PutBlockList, in the order they
// were appended. When a block fails, ids still holds those sent before it.
Result<int64_t> azureObjects::putBlocks(const Context& ctx, const std::string& bucket, const std::string& object,
                                        io::Reader& r, int64_t size, std::vector<std::string>& ids) const {
  int64_t sent = 0;
  for (;;) {
    std::shared_ptr<io::Reader> body;
    int64_t n = 0;
    if (size >= 0) {
      // With a size of 250 MiB the rounds send 100, 100 and 50 MiB, and the fourth finds 0 left
      // and stops. A size of 0 sends no block at all.
      n = std::min(kBlockSize, size - sent);
      if (n <= 0) break;
      // The block streams from r without being buffered, since its length is known beforehand.
      body = std::make_shared<io::LimitReader>(r, n);
    } else {
      // PutBlock needs the length up front, so a block of a stream of unknown size is held in
      // memory first, up to 100 MiB of it.
      VORERERO_TRY(std::string block, readBlock(r, kBlockSize));
      n = static_cast<int64_t>(block.size());
      if (n == 0) break;
      body = std::make_shared<io::StringReader>(std::move(block));
    }
    std::string id = newBlockID();
    if (Error err = client_.PutBlock(ctx, bucket, object, id, body, n); err) {
      return Unexpected(toObjectErr(err, bucket, object));
    }
    ids.push_back(std::move(id));
    sent += n;
    // A block that is not full means the stream has ended. A stream of exactly 200 MiB fills both
    // blocks, so a third round reads nothing and leaves through the n == 0 test.
    if (size < 0 && n < kBlockSize) break;
  }
  return sent;
}

Result<ObjectInfo> azureObjects::GetObjectInfo(const Context& ctx, const std::string& bucket, const std::string& object,
                                               const ObjectOptions&) {
  auto props = client_.GetBlobProperties(ctx, bucket, object);
  if (!props) return Unexpected(toObjectErr(props.error(), bucket, object));
  return objectInfoOf(bucket, object, std::move(*props));
}

Error azureObjects::GetObject(const Context& ctx, const std::string& bucket, const std::string& object,
                              int64_t startOffset, int64_t length, io::Writer& writer, const std::string&,
                              const ObjectOptions&) {
  if (startOffset < 0) return InvalidRange{};
  std::optional<std::pair<int64_t, int64_t>> range;
  // The range end is inclusive: offset 5 and length 10 ask for bytes 5 to 14. Without a positive
  // length the end is passed as -1, and offset 0 with length 0 sends no range.
  if (startOffset != 0 || length != 0) range.emplace(startOffset, length > 0 ? startOffset + length - 1 : -1);
  auto resp = client_.GetBlob(ctx, bucket, object, range);
  if (!resp) return toObjectErr(resp.error(), bucket, object);
  // The body is closed before the outcome is looked at, so success and failure both release it.
  auto copied = io::Copy(writer, *resp->Body);
  (void)resp->Body->Close();
  if (!copied) {
    // A closed pipe is returned like any other error but not logged.
    if (copied.error() != io::ErrClosedPipe) logger::LogIf(ctx, copied.error());
    return copied.error();
  }
  return {};
}

Result<std::unique_ptr<GetObjectReader>> azureObjects::GetObjectNInfo(const Context& ctx, const std::string& bucket,
                                                                      const std::string& object,
                                                                      const HTTPRangeSpec* rs, const Header&, LockType,
                                                                      const ObjectOptions& opts) {
  // The properties come first because the size is needed to resolve the requested range, and the
  // reader hands out the object's info along with the data.
  auto props = client_.GetBlobProperties(ctx, bucket, object);
  if (!props) return Unexpected(toObjectErr(props.error(), bucket, object));
  // Saved before props is moved away below. This is the service's own ETag, the one its If-Match
  // test compares, while oi.ETag comes out of azureETag.
  const std::string serviceEtag = props->Etag;
  ObjectInfo oi = objectInfoOf(bucket, object, std::move(*props));
  VORERERO_TRY(auto ol, cmd::GetOffsetLength(rs, oi.Size));
  // An inclusive range cannot express zero bytes: offset 0 and length 0 would give 0 to -1. An
  // empty reader is returned without asking for the blob.
  if (ol.Length == 0) {
    return NewGetObjectReaderFromReader(std::make_shared<io::StringReader>(""), std::move(oi), opts.CheckCopyPrecondFn,
                                        {});
  }
  // The body streams straight to the reader: no copying task per read.
  // If-Match keeps the bytes those of the blob just described.
  auto resp = client_.GetBlob(ctx, bucket, object, std::make_pair(ol.Offset, ol.Offset + ol.Length - 1), serviceEtag);
  if (!resp) return Unexpected(toObjectErr(resp.error(), bucket, object));
  // Shared, because both the reader and the cleanup function hold the body, and it must live until
  // both are done with it.
  std::shared_ptr<io::ReadCloser> body = std::move(resp->Body);
  return NewGetObjectReaderFromReader(body, std::move(oi), opts.CheckCopyPrecondFn, {[body] { (void)body->Close(); }});
}

// Takes one of three routes: a known size below the limit goes in one request, a known larger size
// goes as blocks, and an unknown size is read up to the limit to find out which applies. Each
// route ends in GetObjectInfo, so the result is what the service reports.
Result<ObjectInfo> azureObjects::PutObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                           PutObjReader& data, const ObjectOptions& opts) {
  // Converted before any byte is sent: a bad name fails the upload whole.
  auto props = s3MetaToAzureProperties(opts.UserDefined);
  if (!props) return Unexpected(toObjectErr(props.error(), bucket, object));
  io::Reader& r = data.Reader();
  const int64_t size = data.Size();
  // The comparison is strict: exactly 10 MiB already goes as blocks, and an empty object goes in
  // one request.
  if (size >= 0 && size < kSinglePutLimit) {
    if (Error err = client_.PutBlob(ctx, bucket, object, borrowed(r), size, props->Content, props->Metadata); err) {
      return Unexpected(toObjectErr(err, bucket, object));
    }
    return GetObjectInfo(ctx, bucket, object, opts);
  }
  std::vector<std::string> ids;
  if (size < 0) {
    // Unknown size: a short stream still goes in one request.
    VORERERO_TRY(std::string first, readBlock(r, kSinglePutLimit));
    // Fewer bytes than the limit mean the stream has ended, so the length is now known.
    if (static_cast<int64_t>(first.size()) < kSinglePutLimit) {
      const auto n = static_cast<int64_t>(first.size());
      Error err = client_.PutBlob(ctx, bucket, object, std::make_shared<io::StringReader>(std::move(first)), n,
                                  props->Content, props->Metadata);
      if (err) return Unexpected(toObjectErr(err, bucket, object));
      return GetObjectInfo(ctx, bucket, object, opts);
    }
    // The first 10 MiB have left r and cannot be read again, so they are put in front of what
    // remains. A stream of 130 MiB becomes blocks of 100 and 30 MiB, the first starting with these
    // bytes. The string first must stay alive until putBlocks returns, as head only points into
    // it.
    io::SpanReader head{std::string_view(first)};
    io::MultiReader rest({&head, &r});
    VORERERO_TRY(int64_t sent, putBlocks(ctx, bucket, object, rest, -1, ids));
    (void)sent;
  } else {
    VORERERO_TRY(int64_t sent, putBlocks(ctx, bucket, object, r, size, ids));
    (void)sent;
  }
  // The digest is complete only once all blocks have been read, so the metadata is converted a
  // second time with it added. The sum replaces any value the caller gave under the same key.
  Metadata withMD5 = opts.UserDefined;
  withMD5[std::string(kMD5SumMeta)] = encoding::HexEncode(data.Reader().MD5Current());
  auto withSum = s3MetaToAzureProperties(withMD5);
  if (!withSum) return Unexpected(toObjectErr(withSum.error(), bucket, object));
  // Properties and metadata travel with the commit: the blob never exists
  // without them.
  if (Error err = client_.PutBlockList(ctx, bucket, object, ids, withSum->Content, withSum->Metadata); err) {
    return Unexpected(toObjectErr(err, bucket, object));
  }
  return GetObjectInfo(ctx, bucket, object, opts);
}

Result<ObjectInfo> azureObjects::CopyObject(const Context& ctx, const std::string& srcBucket,
                                            const std::string& srcObject, const std::string& destBucket,
                                            const std::string& destObject, const ObjectInfo& srcInfo,
                                            const ObjectOptions& srcOpts, const ObjectOptions& destOpts) {
  // The callback returns true when the copy must not happen; this is settled before any request is
  // sent.
  if (srcOpts.CheckCopyPrecondFn && srcOpts.CheckCopyPrecondFn(srcInfo, "")) {
    return Unexpected(Error(PreConditionFailed{}));
  }
  // The service fetches the source from this URL: the endpoint the gateway
  // itself talks to.
  std::string sourceURL = client_.BlobURL(srcBucket, srcObject);
  if (isNonAzureHost(sender_.RequestHost, "")) {
    const size_t path = sourceURL.find('/', sourceURL.find("://") + 3);
    sourceURL = sourceURL.substr(0, sourceURL.find("://") + 3) + sender_.RequestHost + sourceURL.substr(path);
  }
  // The destination's metadata comes from srcInfo.UserDefined, so a caller that wants other
  // metadata has to put it there. destOpts is only handed on to GetObjectInfo.
  auto props = s3MetaToAzureProperties(srcInfo.UserDefined);
  if (!props) return Unexpected(toObjectErr(props.error(), srcBucket, srcObject));
  auto copied = client_.CopyBlob(ctx, destBucket, destObject, sourceURL, props->Metadata);
  if (!copied) return Unexpected(toObjectErr(copied.error(), srcBucket, srcObject));
  // A copy request without metadata makes the service carry over the source's. When none is wanted
  // but the copy has some, it is cleared explicitly.
  if (props->Metadata.empty() && !copied->Metadata.empty()) {
    if (Error err = client_.SetBlobMetadata(ctx, destBucket, destObject, {}); err) {
      return Unexpected(toObjectErr(err, srcBucket, srcObject));
    }
  }
  // CopyBlob was given only the metadata, so content properties such as the content type are set
  // in a request of their own.
  if (Error err = client_.SetBlobProperties(ctx, destBucket, destObject, props->Content); err) {
    return Unexpected(toObjectErr(err, srcBucket, srcObject));
  }
  return GetObjectInfo(ctx, destBucket, destObject, destOpts);
}

Result<ObjectInfo> azureObjects::DeleteObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                              const ObjectOptions&) {
  // An anonymous gateway refuses deletion itself, without asking the service.
  if (anonymous_) return Unexpected(Error(AccessDenied{.Bucket = bucket, .Object = object}));
  if (Error err = client_.DeleteBlob(ctx, bucket, object); err) return Unexpected(toObjectErr(err, bucket, object));
  return ObjectInfo{};
}

}  // namespace vorerero::cmd::azure
