/*
 * Adapts the common S3 backend client to two providers by adding small steps around the base class
 * calls. On the way in, IONOS uploads and copies take the raw request headers, edit them and put
 * them back on the client, which must happen before the base call that sends the request. On the
 * way out, object info from copies, stats and reads has the stored metadata name turned back into
 * the header name. Checks on copy conditions and part sizes come first and end the operation when
 * they report an error.
 */
#include "cmd/bridge/router/backend_s3_ionos.h"

#include "cmd/bridge/router/backend_s3_procedures.h"
#include "pkg/base/ascii.h"
#include "pkg/base/http_text.h"

namespace vorerero::bridge::router {

namespace {

// Both directions share this spelling. If it changed, objects stored earlier would keep the old
// name and their language would no longer be renamed on the way back.
constexpr std::string_view kContentLanguageMetadata = "X-Amz-Meta-Content-Language";

}  // namespace

void convertContentLanguageToMetadata(s3client::http::Header& h) {
  std::vector<std::string> moved;
  bool found = false;
  // The iterator is advanced by hand because erase already returns the next entry. Each match
  // overwrites moved, so if the record yields de and then fr, only fr is left and both entries are
  // gone.
  for (auto it = h.begin(); it != h.end();) {
    if (!ascii::HasPrefixFold(it->first, "content-language") || it->second.empty()) {
      ++it;
      continue;
    }
    moved = std::move(it->second);
    found = true;
    it = h.erase(it);
  }
  // The put waits for the end of the loop so that the record does not grow under the iterator.
  // Without a match nothing is written, not even an empty entry.
  if (found) rawHeaderPut(h, kContentLanguageMetadata, std::move(moved));
}

cmd::ObjectInfo& extractContentLanguageFromMetadata(cmd::ObjectInfo& oi) {
  auto it = oi.UserDefined.find(kContentLanguageMetadata);
  if (it == oi.UserDefined.end()) return oi;
  // The value is taken out before the erase, which invalidates the iterator. A Content-Language
  // entry already in the map is overwritten by the assignment below.
  std::string value = std::move(it->second);
  oi.UserDefined.erase(it);
  oi.UserDefined["Content-Language"] = std::move(value);
  return oi;
}

void ionosBackendClient::moveContentLanguage() {
  // The edit is made on a local record and counts for the upload only once setProxyRequestHeaders
  // has stored it.
  s3client::http::Header h = sdk().GetRawRequestHeaders();
  convertContentLanguageToMetadata(h);
  setProxyRequestHeaders(h);
}

Result<cmd::ObjectInfo> ionosBackendClient::PutObject(const Context& ctx, const std::string& bucket,
                                                      const std::string& object, cmd::PutObjReader& data,
                                                      const cmd::ObjectOptions& opts) {
  moveContentLanguage();
  return s3BackendClient::PutObject(ctx, bucket, object, data, opts);
}

Result<cmd::ObjectInfo> ionosBackendClient::PutChunkedObject(const Context& ctx, const std::string& bucket,
                                                             const std::string& object, const cmd::QueryValues& query,
                                                             cmd::PutObjReader& data, const cmd::ObjectOptions& opts) {
  moveContentLanguage();
  return s3BackendClient::PutChunkedObject(ctx, bucket, object, query, data, opts);
}

Result<cmd::ObjectInfo> ionosBackendClient::CopyObject(const Context& ctx, const std::string& srcBucket,
                                                       const std::string& srcObject, const std::string& destBucket,
                                                       const std::string& destObject, const cmd::ObjectInfo& srcInfo,
                                                       const cmd::ObjectOptions& srcOpts,
                                                       const cmd::ObjectOptions& destOpts) {
  // The renaming of this client's GetObjectInfo does not touch what the
  // condition test reads, so the plain read serves.
  if (Error err = checkCopyPreconditions(ctx, *this, srcBucket, srcObject)) return Unexpected(err);
  s3client::http::Header h = sdk().GetRawRequestHeaders();
  // Without REPLACE, S3 takes the metadata from the source object, so there is no new language to
  // store. The comparison is exact: a directive in lower case leaves the language header where it
  // is.
  if (rawHeaderFirst(h, "X-Amz-Metadata-Directive") == "REPLACE") convertContentLanguageToMetadata(h);
  for (std::string_view date : {"x-amz-copy-source-if-modified-since", "x-amz-copy-source-if-unmodified-since"}) {
    const std::vector<std::string>* values = rawHeaderValues(h, date);
    // An absent header gives null and is skipped. A value such as "yesterday" does not parse and
    // its whole header goes; only the first value is looked at.
    if (values != nullptr && !httptext::ParseDate(values->front())) rawHeaderErase(h, date);
  }
  setProxyRequestHeaders(h);
  auto oi = s3BackendClient::CopyObject(ctx, srcBucket, srcObject, destBucket, destObject, srcInfo, srcOpts, destOpts);
  if (!oi) return oi;
  return extractContentLanguageFromMetadata(*oi);
}

Result<cmd::ObjectInfo> ionosBackendClient::GetObjectInfo(const Context& ctx, const std::string& bucket,
                                                          const std::string& object, const cmd::ObjectOptions& opts) {
  auto oi = s3BackendClient::GetObjectInfo(ctx, bucket, object, opts);
  if (!oi) return oi;
  return extractContentLanguageFromMetadata(*oi);
}

Result<std::unique_ptr<cmd::GetObjectReader>> ionosBackendClient::GetObjectNInfo(
    const Context& ctx, const std::string& bucket, const std::string& object, const cmd::HTTPRangeSpec* rs,
    const cmd::Header& h, cmd::LockType lockType, const cmd::ObjectOptions&) {
  auto reader = s3BackendClient::GetObjectNInfo(ctx, bucket, object, rs, h, lockType, {});
  // A failed read carries no object info and is returned as it is. Otherwise the info is renamed
  // inside the reader, before the caller sees it.
  if (reader) extractContentLanguageFromMetadata((*reader)->ObjInfo);
  return reader;
}

Result<cmd::ObjectInfo> ionosBackendClient::CompleteMultipartUpload(const Context& ctx, const std::string& bucket,
                                                                    const std::string& object,
                                                                    const std::string& uploadID,
                                                                    const std::vector<cmd::CompletePart>& parts,
                                                                    const cmd::ObjectOptions& opts) {
  // An error here returns before the base call, so the upload is not completed.
  if (Error err = checkPartSizes(ctx, *this, bucket, object, uploadID, opts, /*strict=*/false)) {
    return Unexpected(err);
  }
  return s3BackendClient::CompleteMultipartUpload(ctx, bucket, object, uploadID, parts, opts);
}

Result<cmd::ObjectInfo> wasabiBackendClient::CopyObject(const Context& ctx, const std::string& srcBucket,
                                                        const std::string& srcObject, const std::string& destBucket,
                                                        const std::string& destObject, const cmd::ObjectInfo& srcInfo,
                                                        const cmd::ObjectOptions& srcOpts,
                                                        const cmd::ObjectOptions& destOpts) {
  // Unlike the IONOS copy, this one edits no headers and renames no metadata; the call goes to the
  // shared helper unchanged.
  return copyIfConditionsHold(ctx, *this, srcBucket, srcObject, destBucket, destObject, srcInfo, srcOpts, destOpts);
}

}  // namespace vorerero::bridge::router
