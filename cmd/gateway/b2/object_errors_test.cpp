/*
 * Checks how B2 replies become object-layer errors, with no server involved. serviceError builds a
 * reply by hand, the function under test maps it, and as<T> pulls out the typed record to compare.
 * The cases vary the code, the text and the number of names, since all three steer the result.
 * Where a reply should pass unchanged, the returned Error is compared with the one put in. The
 * last test covers when a ServiceError advises a new authentication.
 */
#include "cmd/gateway/b2/object_errors.h"

#include <gtest/gtest.h>

#include "cmd/errors/object_api_errors.h"
#include "cmd/gateway/b2/b2_client.h"

namespace vorerero::cmd::b2 {
namespace {

// The typed record of an error, by value: the error may be a temporary.
template <typename T>
std::optional<T> as(const Error& err) {
  const T* p = errors::As<T>(err);
  return p ? std::optional<T>(*p) : std::nullopt;
}

// The default status is nonzero because b2ToObjectError returns a reply with status 0 before it
// looks at the code.
Error serviceError(std::string code, std::string text, int status = 400) {
  return ServiceError{
      .StatusCode = status, .Code = std::move(code), .Text = std::move(text), .Op = "b2_x", .RetryAfter = {}};
}

TEST(B2ToObjectError, MapsCodesByTheNamesGiven) {
  // One reply is mapped twice: with a bucket alone its text selects the name rule, while with an
  // object the text plays no part.
  const Error longName = serviceError("bad_request", "bucketName can be at most 50 characters long");
  EXPECT_EQ(as<BucketNameInvalid>(b2ToObjectError(longName, {"b"})), (BucketNameInvalid{"b", ""}));
  EXPECT_EQ(as<ObjectNameInvalid>(b2ToObjectError(longName, {"b", "o"})), (ObjectNameInvalid{"b", "o"}));
  // Another case or more words: not the name rule.
  EXPECT_NE(as<BucketNotFound>(
                b2ToObjectError(serviceError("bad_request", "BucketName can be at most 50 characters long"), {"b"})),
            std::nullopt);
  EXPECT_NE(as<BucketNotFound>(
                b2ToObjectError(serviceError("bad_request", "bucketName can be at most 50 characters long!"), {"b"})),
            std::nullopt);
  EXPECT_NE(as<BucketAlreadyOwnedByYou>(b2ToObjectError(serviceError("duplicate_bucket_name", ""), {"b"})),
            std::nullopt);
  // With a bucket alone, bad_json means a bad name whatever the text, unlike bad_request, where an
  // unlisted text means a missing bucket.
  EXPECT_NE(as<BucketNameInvalid>(b2ToObjectError(serviceError("bad_json", ""), {"b"})), std::nullopt);
  EXPECT_NE(as<BucketNotFound>(b2ToObjectError(serviceError("bad_bucket_id", ""), {"b"})), std::nullopt);
  EXPECT_NE(as<BucketNotEmpty>(b2ToObjectError(serviceError("cannot_delete_non_empty_bucket", ""), {"b"})),
            std::nullopt);
  // With three names the object is not among them.
  EXPECT_EQ(as<ObjectNotFound>(b2ToObjectError(serviceError("file_not_present", ""), {"b", "o", "u"})),
            (ObjectNotFound{"b", ""}));
  EXPECT_EQ(as<ObjectNotFound>(b2ToObjectError(serviceError("not_found", "", 404), {"b", "o"})),
            (ObjectNotFound{"b", "o"}));
  // With an upload named, a bad request is about the upload, not the bucket.
  EXPECT_EQ(as<InvalidUploadID>(b2ToObjectError(serviceError("bad_request", "Invalid fileId: 4_z"), {"b", "o", "u"})),
            (InvalidUploadID{"u"}));
  // No parts list reaches the parser on this path, so the number comes from the message alone.
  EXPECT_EQ(as<PartTooSmall>(
                b2ToObjectError(serviceError("bad_request", "Part number 3 is smaller than the minimum part size"),
                                {"b", "o", "u"}))
                ->PartNumber,
            3);
  // "partNumber" is one word, so the search for "part number" misses it, and there is no "fileid"
  // either; the parser returns nothing and the reply itself comes back.
  const Error badPart = serviceError("bad_request", "partNumber must be between 1 and 10000");
  EXPECT_EQ(b2ToObjectError(badPart, {"b", "o", "u"}), badPart);
  // Neither name: unchanged.
  const Error bare = serviceError("bad_request", "x");
  EXPECT_EQ(b2ToObjectError(bare), bare);
  // byCode has no branch for this code, so a given bucket changes nothing.
  const Error other = serviceError("expired_auth_token", "", 401);
  EXPECT_EQ(b2ToObjectError(other, {"b"}), other);
}

TEST(B2ToObjectError, NoActiveUploadNamesTheUploadOnlyForB2Replies) {
  // The parser recognises neither of its patterns here; the later search for the phrase is what
  // yields InvalidUploadID.
  const Error noUpload = serviceError("bad_request", "No active upload for: 4_z1");
  EXPECT_EQ(as<InvalidUploadID>(b2ToObjectError(noUpload, {"b", "o", "4_z1"})), (InvalidUploadID{"4_z1"}));
  // Two names carry no upload id, so the phrase is ignored and the object decides.
  EXPECT_NE(as<ObjectNameInvalid>(b2ToObjectError(noUpload, {"b", "o"})), std::nullopt);
  // The same words in an error that is not a ServiceError are never searched.
  const Error plain = errors::New("No active upload for: 4_z1");
  EXPECT_EQ(b2ToObjectError(plain, {"b", "o", "4_z1"}), plain);
  // A status of 0 is no reply of the service.
  const Error noStatus = serviceError("file_not_present", "", 0);
  EXPECT_EQ(b2ToObjectError(noStatus, {"b", "o"}), noStatus);
  EXPECT_FALSE(b2ToObjectError(Error(), {"b"}));
}

TEST(ParseBadRequestError, NamesTheTooSmallPartOrTheBadUpload) {
  const std::vector<CompletePart> parts = {{.PartNumber = 1, .ETag = "e1"}, {.PartNumber = 2, .ETag = "e2"}};
  // The outer spaces matter: untrimmed, the first two fields would be empty and the third would be
  // "Part", giving number 0 instead of 2.
  const std::string tooSmall = "  Part number 2 is smaller than the minimum part size (5242880) ";
  EXPECT_EQ(as<PartTooSmall>(ParseBadRequestError(tooSmall, "u", parts)),
            (PartTooSmall{.PartSize = -1, .PartNumber = 2, .PartETag = "e2"}));
  EXPECT_EQ(as<PartTooSmall>(ParseBadRequestError(tooSmall, "u", {})),
            (PartTooSmall{.PartSize = -1, .PartNumber = 2, .PartETag = ""}));
  // "x" is no number, so the part number falls back to 0, which matches no entry in parts.
  EXPECT_EQ(as<PartTooSmall>(ParseBadRequestError("Part number x is smaller than", "u", parts))->PartNumber, 0);
  // The capitals show that matching ignores case.
  EXPECT_EQ(as<InvalidUploadID>(ParseBadRequestError("Invalid FileId: 4_z", "u", parts)), (InvalidUploadID{"u"}));
  EXPECT_FALSE(ParseBadRequestError("sha1 did not match", "u", parts));
}

TEST(ServiceError, ReauthenticationIsAdvisedForA401WithoutDelay) {
  struct Case {
    int status;
    std::string op;
    int retryAfter;
    bool advised;
  };
  // The first row is the one that advises; each later row changes a single field of it: the delay,
  // the operation or the status.
  const Case cases[] = {{401, "b2_list_buckets", -1, true},       {401, "b2_list_buckets", 5, false},
                        {401, "b2_authorize_account", -1, false}, {401, "b2_upload_file", -1, false},
                        {401, "b2_upload_part", -1, false},       {503, "b2_list_buckets", -1, false}};
  for (const Case& c : cases) {
    ServiceError se{
        .StatusCode = c.status, .Code = "x", .Text = "", .Op = c.op, .RetryAfter = std::chrono::seconds(c.retryAfter)};
    // The streamed values identify the failing row, as all rows share this assertion.
    EXPECT_EQ(se.ReauthenticationAdvised(), c.advised) << c.status << " " << c.op << " " << c.retryAfter;
  }
}

}  // namespace
}  // namespace vorerero::cmd::b2
