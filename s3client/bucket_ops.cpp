// Bucket existence, HEAD, creation and removal; server-side copy; raw
// requests.
#include <fmt/format.h>

#include "s3client/client.h"
#include "s3client/operation_helpers.h"
#include "s3client/pkg/s3utils/utils.h"
#include "s3client/utils.h"
#include "s3client/xml_decoder.h"

namespace s3client {

namespace {
using vorerero::Unexpected;
namespace io = vorerero::io;
}  // namespace

// Builds bucket requests, a server-side copy and raw requests on top of the client's common
// execution path, and turns the replies into results. The usual path fills a requestMetadata,
// executes it, guards the reply and compares the status with the one that counts as success.
// Creating or removing a bucket also updates the shared location cache, but only after the server
// has agreed. A client made for another endpoint is a copy with its own endpoint holder, so
// storing there leaves the original's endpoint alone.
Client Client::withEndpoint(http::URL endpoint) const {
  Client c = *this;
  c.endpointURL_ = std::make_shared<endpointHolder>();
  c.endpointURL_->Store(std::move(endpoint));
  return c;
}

Result<bool> Client::BucketExists(const Context& ctx, const std::string& bucket) {
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidBucketName(bucket));
  requestMetadata m;
  m.BucketName = bucket;
  m.ContentSHA256Hex = emptySHA256Hex();
  auto resp = executeMethod(ctx, "HEAD", m);
  if (!resp) {
    // A missing bucket can surface as a failed execution or as a reply, so both paths map
    // NoSuchBucket to false and keep other failures as errors.
    if (ToErrorResponse(resp.error()).Code == "NoSuchBucket") return false;
    return Unexpected(resp.error());
  }
  replyGuard guard(&*resp);
  ErrorResponse e = httpRespToErrorResponse(&*resp, bucket, "");
  if (e.Code == "NoSuchBucket") return false;
  if (resp->StatusCode != 200) return Unexpected(e);
  return true;
}

Error Client::HeadBucket(const std::string& bucket) {
  // The location search may move the shared endpoint to another region.
  const http::URL before = EndpointURL();
  requestMetadata m;
  m.BucketName = bucket;
  m.ContentSHA256Hex = emptySHA256Hex();
  Error result;
  if (auto resp = executeMethod(Context::Background(), "HEAD", m); !resp) {
    result = resp.error();
  } else {
    replyGuard guard(&*resp);
    if (resp->StatusCode != 200) result = httpRespToErrorResponse(&*resp, "", "");
  }
  // Runs after success and failure alike, and only when the host has really changed.
  if (EndpointURL().Host != before.Host) restoreEndpoint(before);
  return result;
}

Result<ObjectInfo> Client::CopyObjectWithMetadata(const std::string& dstBucket, const std::string& dstObject,
                                                  const std::string& copySource) {
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidBucketName(dstBucket));
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidObjectName(dstObject));
  if (copySource.empty()) return Unexpected(errInvalidArgument("Object source cannot be empty."));
  requestMetadata m;
  m.BucketName = dstBucket;
  m.ObjectName = dstObject;
  http::HeaderSet(m.CustomHeader, "X-Amz-Copy-Source", s3utils::EncodePath(copySource));
  VORERERO_TRY(http::Response resp, executeMethod(Context::Background(), "PUT", m));
  replyGuard guard(&resp);
  if (resp.StatusCode != 200) return Unexpected(httpRespToErrorResponse(&resp, dstBucket, dstObject));
  pugi::xml_document doc;
  VORERERO_RETURN_IF_ERROR(xmlDecoder(*resp.Body, doc));
  // A copy that fails once it has started is answered 200 with an error
  // document: a failure, not a copy.
  if (auto e = errorDocument(doc)) return Unexpected(*e);
  ObjectInfo info;
  info.ETag = trimEtag(http::HeaderGet(resp.Headers, "ETag"));
  return info;
}

Error Client::MakeBucket(const Context& ctx, const std::string& bucket, const MakeBucketOptions& opts) {
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidBucketNameStrict(bucket));
  Error err = doMakeBucket(ctx, bucket, opts.Region, opts.ObjectLocking);
  // Retries once with the region named by the server, and only if the caller gave none or the
  // default. With an empty Region and an error naming eu-west-1, the second attempt uses
  // eu-west-1; any other explicit region is never overridden.
  if (err && (opts.Region.empty() || opts.Region == "us-east-1")) {
    const ErrorResponse* e = AsErrorResponse(err);
    if (e && e->Code == "AuthorizationHeaderMalformed" && !e->Region.empty()) {
      return doMakeBucket(ctx, bucket, e->Region, opts.ObjectLocking);
    }
  }
  return err;
}

Error Client::doMakeBucket(const Context& ctx, const std::string& bucket, std::string location, bool objectLock) {
  // The argument wins, then the client's own region, then us-east-1.
  if (location.empty()) location = region_.empty() ? "us-east-1" : region_;
  requestMetadata m;
  m.BucketName = bucket;
  m.BucketLocation = location;
  if (objectLock) http::HeaderAdd(m.CustomHeader, "X-Amz-Bucket-Object-Lock-Enabled", "true");
  std::string body;
  // Declared outside the branch because the metadata keeps a pointer to it, which must stay valid
  // until the request has run.
  io::StringReader reader("");
  // S3 takes us-east-1 as the default and expects no LocationConstraint for it, so that request
  // goes out without a body.
  if (location != "us-east-1" && !s3utils::IsDigitalOceanEndpoint(EndpointURL()).first) {
    body = fmt::format(
        "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><LocationConstraint>{}"
        "</LocationConstraint></CreateBucketConfiguration>",
        xmlEscape(location));
    reader = io::StringReader(body);
    m.ContentBody = &reader;
    m.ContentLength = static_cast<int64_t>(body.size());
    m.ContentMD5Base64 = sumMD5Base64(body);
    m.ContentSHA256Hex = sum256Hex(body);
  }
  VORERERO_TRY(http::Response resp, executeMethod(ctx, "PUT", m));
  replyGuard guard(&resp);
  if (resp.StatusCode != 200) return httpRespToErrorResponse(&resp, bucket, "");
  bucketLocCache_->Set(bucket, location);
  return {};
}

Error Client::RemoveBucket(const Context& ctx, const std::string& bucket) {
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidBucketName(bucket));
  requestMetadata m;
  m.BucketName = bucket;
  m.ContentSHA256Hex = emptySHA256Hex();
  VORERERO_TRY(http::Response resp, executeMethod(ctx, "DELETE", m));
  replyGuard guard(&resp);
  if (resp.StatusCode != 204) return httpRespToErrorResponse(&resp, bucket, "");
  // Forgetting the location matters if the name is created again in another region.
  bucketLocCache_->Delete(bucket);
  return {};
}

Result<http::Request> Client::NewRequest(const Context& ctx, const std::string& method,
                                         const RequestMetadata& metadata) {
  requestMetadata m;
  // Copies just the public base part; the fields that requestMetadata adds keep their defaults.
  static_cast<RequestMetadata&>(m) = metadata;
  return newRequest(ctx, method, m);
}

Result<http::Response> Client::Do(http::Request& req, const std::string& bucket, const std::string& object) {
  VORERERO_TRY(http::Response resp, do_(req));
  // The body is read into memory and put back as a buffer, so it can be read after the connection
  // is released, by the caller or by the error conversion below. Its full size is therefore held
  // in memory.
  auto body = io::ReadAll(*resp.Body);
  (void)resp.Body->Close();  // everything was read; the connection goes back to the pool
  // Checked only after Close, so the body is closed even when reading it failed.
  if (!body) return Unexpected(body.error());
  resp.Body = std::make_unique<http::BytesBody>(std::move(*body));
  if (resp.StatusCode == 200 || resp.StatusCode == 204 || resp.StatusCode == 206) return resp;
  return Unexpected(httpRespToErrorResponse(&resp, bucket, object));
}

}  // namespace s3client
