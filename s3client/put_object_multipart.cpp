// Multipart uploads: start, part upload, completion and abort.
#include <fmt/format.h>

#include "pkg/base/encoding.h"
#include "s3client/client.h"
#include "s3client/operation_helpers.h"
#include "s3client/pkg/s3utils/utils.h"
#include "s3client/utils.h"
#include "s3client/xml_decoder.h"

namespace s3client {

namespace {

using vorerero::Unexpected;
namespace io = vorerero::io;

// Written on the root element and again on each Part by completeBody. Inside the XML it is an
// identifier, not an address that gets fetched.
constexpr std::string_view kS3Namespace = "http://s3.amazonaws.com/doc/2006-03-01/";

// Writes the parts in the order they are listed, without sorting them or looking for gaps, so the
// caller has to pass them in ascending order; completeSorted does that for the library's own
// uploads. An empty list still gives a well-formed root with nothing inside.
std::string completeBody(const CompleteMultipartUpload& complete) {
  std::string xml = fmt::format("<CompleteMultipartUpload xmlns=\"{}\">", kS3Namespace);
  for (const auto& p : complete.Parts) {
    // The ETag is free text, and a bare & or < in it would break the document, so it is escaped.
    // The number cannot contain either.
    xml += fmt::format("<Part xmlns=\"{}\"><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", kS3Namespace,
                       p.PartNumber, xmlEscape(p.ETag));
  }
  return xml + "</CompleteMultipartUpload>";
}

}  // namespace

Result<InitiateMultipartUploadResult> Client::InitiateMultipartUpload(const std::string& bucket,
                                                                      const std::string& object,
                                                                      const PutObjectOptions& opts) {
  return initiateMultipartUpload(Context::Background(), bucket, object, opts);
}

// The UploadID returned here ties the later part, completion and abort requests to this upload.
// The headers from opts.Header() go on this request; a part request carries only the headers
// passed to sendPart.
Result<InitiateMultipartUploadResult> Client::initiateMultipartUpload(const Context& ctx, const std::string& bucket,
                                                                      const std::string& object,
                                                                      const PutObjectOptions& opts) {
  VORERERO_TRY(requestMetadata m, objectRequest(bucket, object));
  // The value is empty because the presence of the key is what counts: POST with uploads starts an
  // upload, while POST with uploadId completes one.
  m.QueryValues["uploads"] = {""};
  m.CustomHeader = opts.Header();
  VORERERO_TRY(http::Response resp, executeMethod(ctx, "POST", m));
  // Declared before the status check so that it covers the error returns as well as the successful
  // one.
  replyGuard guard(&resp);
  if (resp.StatusCode != 200) return Unexpected(httpRespToErrorResponse(&resp, bucket, object));
  pugi::xml_document doc;
  VORERERO_RETURN_IF_ERROR(xmlDecoder(*resp.Body, doc));
  pugi::xml_node root = doc.document_element();
  return InitiateMultipartUploadResult{
      .Bucket = childText(root, "Bucket"), .Key = childText(root, "Key"), .UploadID = childText(root, "UploadId")};
}

// Takes the digests as raw bytes and converts them to the forms sendPart expects, base64 for the
// MD5 and hex for the SHA-256. An empty digest means none was computed and stays empty.
Result<ObjectPart> Client::PutObjectPart(const std::string& bucket, const std::string& object,
                                         const std::string& uploadID, io::Reader& body, int64_t partNumber,
                                         const std::string& md5, const std::string& sha256, int64_t size,
                                         const http::Header& extraHeaders) {
  return sendPart(Context::Background(), bucket, object, uploadID, body, partNumber,
                  md5.empty() ? "" : vorerero::encoding::Base64Encode(md5),
                  sha256.empty() ? "" : vorerero::encoding::HexEncode(sha256), size, extraHeaders);
}

// Used by both the public PutObjectPart and the internal uploadPart. The arguments are checked
// before anything is read, so a call rejected by these checks leaves body where it stood.
Result<ObjectPart> Client::sendPart(const Context& ctx, const std::string& bucket, const std::string& object,
                                    const std::string& uploadID, io::Reader& body, int64_t partNumber,
                                    const std::string& md5Base64, const std::string& sha256Hex, int64_t size,
                                    const http::Header& headers) {
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidBucketName(bucket));
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidObjectName(object));
  // The limits are inclusive: sizes from 0 to kMaxPartSize pass. Zero has to pass, because an
  // empty stream on the buffered path is uploaded as a single part of 0 bytes.
  if (size > kMaxPartSize) return Unexpected(errEntityTooLarge(size, kMaxPartSize, bucket, object));
  if (size < 0) return Unexpected(errEntityTooSmall(size, bucket, object));
  if (partNumber <= 0) return Unexpected(errInvalidArgument("Part number cannot be negative or equal to zero."));
  if (uploadID.empty()) return Unexpected(errInvalidArgument("UploadID cannot be empty."));

  // Ends the request body after size bytes even when body has more. The sequential streaming path
  // depends on this: it passes the same long reader for part after part, and each request must
  // take its own share and leave the rest.
  sizedReader exact(body, size);
  requestMetadata m;
  m.BucketName = bucket;
  m.ObjectName = object;
  m.QueryValues["partNumber"] = {std::to_string(partNumber)};
  m.QueryValues["uploadId"] = {uploadID};
  for (const auto& [name, values] : headers) {
    // Only the first value of a header is sent. A name with an empty list is skipped, since
    // front() on it would be undefined.
    if (!values.empty()) http::HeaderSet(m.CustomHeader, name, values.front());
  }
  m.ContentMD5Base64 = md5Base64;
  m.ContentSHA256Hex = sha256Hex;
  if (s3utils::IsAlibabaEndpoint(EndpointURL())) {
    // The provider refuses streaming payloads on parts.
    http::Header& raw = GetRawRequestHeaders();
    const auto* v = http::HeaderValues(raw, "X-Amz-Content-Sha256");
    // Only the streaming marker is removed; an actual digest in this header is kept. The header
    // may be missing or have no values, so both are ruled out before front().
    if (v && !v->empty() && v->front() == "STREAMING-AWS4-HMAC-SHA256-PAYLOAD")
      http::HeaderDel(raw, "X-Amz-Content-Sha256");
  }
  m.ContentBody = &exact;
  m.ContentLength = size;
  // The outcome passes through Checked so that a source which ended before size bytes fails the
  // part, whatever the request itself returned.
  VORERERO_TRY(http::Response resp, exact.Checked(executeMethod(ctx, "PUT", m), bucket, object));
  replyGuard guard(&resp);
  if (resp.StatusCode != 200) return Unexpected(httpRespToErrorResponse(&resp, bucket, object));
  // LastModified is the local clock, not a server time, and PartNumber and Size repeat the
  // arguments. The ETag comes from the server and has to be kept, because the completion list
  // needs it.
  return ObjectPart{.PartNumber = partNumber,
                    .LastModified = std::chrono::system_clock::now(),
                    .ETag = trimEtag(http::HeaderGet(resp.Headers, "ETag")),
                    .Size = size,
                    .ResponseHeader = resp.Headers};
}

// Narrows the UploadInfo to four fields; the version ID and the expiration values are not passed
// on.
Result<CompleteMultipartUploadResult> Client::CompleteMultipartUpload(const std::string& bucket,
                                                                      const std::string& object,
                                                                      const std::string& uploadID,
                                                                      const s3client::CompleteMultipartUpload& parts) {
  VORERERO_TRY(UploadInfo info, completeMultipartUpload(Context::Background(), bucket, object, uploadID, parts));
  return CompleteMultipartUploadResult{
      .Location = info.Location, .Bucket = info.Bucket, .Key = info.Key, .ETag = info.ETag};
}

// The body is built in full before sending because its length and SHA-256 are part of the request.
// Size stays unset in the result, since it is not read from the reply; completeSorted fills it in.
Result<UploadInfo> Client::completeMultipartUpload(const Context& ctx, const std::string& bucket,
                                                   const std::string& object, const std::string& uploadID,
                                                   const s3client::CompleteMultipartUpload& complete) {
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidBucketName(bucket));
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidObjectName(object));
  const std::string body = completeBody(complete);
  io::StringReader reader(body);
  requestMetadata m;
  m.BucketName = bucket;
  m.ObjectName = object;
  m.QueryValues["uploadId"] = {uploadID};
  m.ContentBody = &reader;
  m.ContentLength = static_cast<int64_t>(body.size());
  m.ContentSHA256Hex = sum256Hex(body);
  VORERERO_TRY(http::Response resp, executeMethod(ctx, "POST", m));
  replyGuard guard(&resp);
  if (resp.StatusCode != 200) return Unexpected(httpRespToErrorResponse(&resp, bucket, object));
  // The server decides how long the reply is, so it is read with an upper bound before being
  // parsed.
  VORERERO_TRY(std::string reply, readBounded(*resp.Body, kMaxXMLReply));
  pugi::xml_document doc;
  VORERERO_RETURN_IF_ERROR(xmlDecode(reply, doc));
  pugi::xml_node root = doc.document_element();
  // A successful result names its bucket, so an empty Bucket shows that the 200 does not mean
  // success. Going by the status alone would report an object that was never assembled.
  if (childText(root, "Bucket").empty()) {
    // A 200 reply may still carry an error document.
    if (auto e = errorDocument(doc)) return Unexpected(*e);
    // Neither a result nor an error document was recognised, so this fails instead of returning an
    // UploadInfo with empty fields.
    return Unexpected(expectRoot(doc, "Error"));
  }
  UploadInfo info{.Bucket = childText(root, "Bucket"),
                  .Key = childText(root, "Key"),
                  .ETag = trimEtag(childText(root, "ETag")),
                  .Location = childText(root, "Location"),
                  .VersionID = http::HeaderGet(resp.Headers, "X-Amz-Version-Id")};
  std::tie(info.Expiration, info.ExpirationRuleID) =
      amzExpirationToExpiryDateRuleID(http::HeaderGet(resp.Headers, "X-Amz-Expiration"));
  return info;
}

Result<std::string> Client::newUploadID(const Context& ctx, const std::string& bucket, const std::string& object,
                                        const PutObjectOptions& opts) {
  VORERERO_TRY(InitiateMultipartUploadResult started, initiateMultipartUpload(ctx, bucket, object, opts));
  return started.UploadID;
}

Error Client::AbortMultipartUpload(const std::string& bucket, const std::string& object, const std::string& uploadID) {
  return abortMultipartUpload(Context::Background(), bucket, object, uploadID);
}

Error Client::abortMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& object,
                                   const std::string& uploadID) {
  VORERERO_TRY(requestMetadata m, objectRequest(bucket, object));
  m.QueryValues["uploadId"] = {uploadID};
  // The DELETE has no body, so the hash sent is that of empty input.
  m.ContentSHA256Hex = emptySHA256Hex();
  VORERERO_TRY(auto resp, executeMethod(ctx, "DELETE", m));
  replyGuard guard(&resp);
  if (resp.StatusCode == 204) return {};
  // This error is put together from the arguments and the response headers without parsing the
  // body, so a 404 gives the caller the code NoSuchUpload in each case.
  if (resp.StatusCode == 404) {
    return ErrorResponse{.Code = "NoSuchUpload",
                         .Message = "The specified multipart upload does not exist.",
                         .BucketName = bucket,
                         .Key = object,
                         .RequestID = http::HeaderGet(resp.Headers, "X-Amz-Request-Id"),
                         .HostID = http::HeaderGet(resp.Headers, "X-Amz-Id-2"),
                         .Region = http::HeaderGet(resp.Headers, "X-Amz-Bucket-Region")};
  }
  return httpRespToErrorResponse(&resp, bucket, object);
}

}  // namespace s3client
