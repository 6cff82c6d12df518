// The steps that several provider clients take instead of trusting their
// provider: look an upload up before completing it, check the part sizes,
// test copy-source conditions locally, answer a V2 listing from a V1 one.
// Each runs the plain S3 backend client's operations (never an override),
// on the caller's thread, one request after the other.
//
// Cost: A lists the bucket's open uploads, one request per 1000 before the
// id; B lists the upload's parts, one request per 1000 parts (one more when
// the count is a multiple of 1000); D adds one HEAD of the source, only when
// the raw request headers carry a copy-source condition.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/bridge/router/backend_s3.h"

namespace vorerero::bridge::router {

// Parts but the last must hold this many bytes.
inline constexpr int64_t kMinPartSize = int64_t{5} * 1024 * 1024;
// Page size of the listings the procedures make.
inline constexpr int64_t kProviderPageSize = 1000;

inline constexpr std::array<std::string_view, 4> copyPreconditionHeaders = {
    "x-amz-copy-source-if-match", "x-amz-copy-source-if-none-match", "x-amz-copy-source-if-modified-since",
    "x-amz-copy-source-if-unmodified-since"};

// A listing that handed back markers it had already been asked with.
extern const Error errUploadListingStuck;  // "backend's upload listing repeats its markers"
extern const Error errPartListingStuck;    // "backend's part listing does not advance"
// A copy-source condition that does not hold (PreconditionFailed, 412).
extern const Error& errCopyPreconditionUnmet;

// The values of name in a raw header record, in whatever spelling it was
// stored (the S3 client sends every spelling under the canonical name); the
// last spelling in the record's order, as the client sends that one.
// nullptr when absent or when its list of values is empty.
const std::vector<std::string>* rawHeaderValues(const s3client::http::Header& h, std::string_view name);
// The first value of name, "" when absent.
std::string rawHeaderFirst(const s3client::http::Header& h, std::string_view name);
// Removes name in every spelling.
void rawHeaderErase(s3client::http::Header& h, std::string_view name);
// Stores values under the canonical name, dropping every other spelling.
void rawHeaderPut(s3client::http::Header& h, std::string_view name, std::vector<std::string> values);

// The first part of parts, but the last, that is smaller than kMinPartSize;
// nullptr when none.
const cmd::PartInfo* firstTooSmallPart(const std::vector<cmd::PartInfo>& parts);

// A: the upload among the bucket's open uploads. Not found: InvalidUploadID;
// with checkName, the object's name on no upload of the pages seen:
// ObjectNotFound. A failed listing answers its error, mapped.
Error lookUpUpload(const Context& ctx, s3BackendClient& c, const std::string& bucket, const std::string& object,
                   const std::string& uploadID, bool checkName);

// B: every listed part but the last holds kMinPartSize, else PartTooSmall
// with empty fields. strict (B2) answers a listing failure; otherwise (B1)
// the sizes listed so far are checked. The listing ends on an empty page.
Error checkPartSizes(const Context& ctx, s3BackendClient& c, const std::string& bucket, const std::string& object,
                     const std::string& uploadID, const cmd::ObjectOptions& opts, bool strict);

// D: when the raw request headers carry a copy-source condition, the source
// is read and the conditions tested: errCopyPreconditionUnmet, or the read's
// error. No request without a condition.
Error checkCopyPreconditions(const Context& ctx, s3BackendClient& c, const std::string& srcBucket,
                             const std::string& srcObject);
// D, then the plain client's copy with the arguments unchanged.
Result<cmd::ObjectInfo> copyIfConditionsHold(const Context& ctx, s3BackendClient& c, const std::string& srcBucket,
                                             const std::string& srcObject, const std::string& destBucket,
                                             const std::string& destObject, const cmd::ObjectInfo& srcInfo,
                                             const cmd::ObjectOptions& srcOpts, const cmd::ObjectOptions& destOpts);

// E: a V2 page answered from the provider's V1 listing; the continuation
// tokens are V1 markers. A truncated page without a next marker continues
// from its last entry.
Result<cmd::ListObjectsV2Info> listV2FromV1(const Context& ctx, s3BackendClient& c, const std::string& bucket,
                                            const std::string& prefix, const std::string& continuationToken,
                                            const std::string& delimiter, int64_t maxKeys,
                                            const std::string& startAfter);

}  // namespace vorerero::bridge::router
