/*
 * Runs gcsToObjectError over a table of errors with the names of the failed operation and compares
 * the result with the error wanted. Service replies are built by a small helper with a single
 * item, since the function looks at the first one only. A second loop covers the errors that must
 * come through untouched.
 */
#include "cmd/gateway/gcs/object_errors.h"

#include <gtest/gtest.h>

#include "cmd/errors/api_error_values.h"
#include "cmd/errors/object_api_errors.h"
#include "cmd/gateway/gcs/storage_client.h"

namespace vorerero::cmd::gcs {
namespace {

// The same message goes into the reply and its item, so the conflict rows can set the text the
// function compares.
Error reply(int code, std::string reason, const std::string& message = "m") {
  return GoogleAPIError{.Code = code, .Text = message, .Errors = {{.Reason = std::move(reason), .Message = message}}};
}

TEST(GCSToObjectErrorTest, ClientConditionsAndReasons) {
  // No error in must give no error out, as callers convert without checking first.
  EXPECT_FALSE(gcsToObjectError(Error()));
  struct Case {
    Error err;
    std::string bucket, object, uploadID;
    Error want;
  };
  // Neighbouring rows differ in one input, which shows what decides: ErrObjectNotExist with and
  // without an upload id, "conflict" with three messages, "notFound" with and without an object.
  // The "invalid" row names an object and still expects the bucket's error.
  const Case cases[] = {
      {ErrBucketNotExist, "b", "o", "", BucketNotFound{.Bucket = "b", .Object = {}}},
      {ErrObjectNotExist, "b", "o", "", ObjectNotFound{.Bucket = "b", .Object = "o"}},
      {ErrObjectNotExist, "b", "o", "u", InvalidUploadID{.UploadID = "u"}},
      {errors::New("oauth2: cannot fetch token: 400 Bad Request: invalid_grant x"), "b", "", "",
       errAuthenticationFailed},
      {errors::New("private key should be a PEM or plain PKCS1 or PKCS8; parse error"), "", "", "",
       errAuthenticationFailed},
      {reply(400, "invalid"), "b", "o", "", BucketNameInvalid{.Bucket = "b", .Object = {}}},
      {reply(409, "conflict", "You already own this bucket. Please select another name."), "b", "", "",
       BucketAlreadyOwnedByYou{.Bucket = "b", .Object = {}}},
      {reply(409, "conflict", "Sorry, that name is not available. Please try a different one."), "b", "", "",
       BucketAlreadyExists{.Bucket = "b", .Object = {}}},
      {reply(409, "conflict", "The bucket you tried to delete is not empty."), "b", "", "",
       BucketNotEmpty{.Bucket = "b", .Object = {}}},
      {reply(404, "notFound"), "b", "p/", "", ObjectNotFound{.Bucket = "b", .Object = "p/"}},
      {reply(404, "notFound"), "b", "", "", BucketNotFound{.Bucket = "b", .Object = {}}},
      {reply(403, "forbidden"), "b", "o", "", PrefixAccessDenied{.Bucket = "b", .Object = "o"}},
      {reply(401, "required"), "b", "", "", PrefixAccessDenied{.Bucket = "b", .Object = {}}},
      {reply(400, "keyInvalid"), "b", "o", "", PrefixAccessDenied{.Bucket = "b", .Object = "o"}},
  };
  for (const Case& c : cases) {
    Error got = gcsToObjectError(c.err, c.bucket, c.object, c.uploadID);
    // The printed pair of messages tells which row failed.
    EXPECT_TRUE(IsErr(got, {c.want})) << c.err.Message() << " -> " << got.Message();
  }
  // Other reasons, replies without items and errors of our own pass as they are.
  for (Error same : {reply(503, "backendError"), Error(GoogleAPIError{.Code = 500, .Text = "x", .Errors = {}}),
                     errors::New("EOF")}) {
    // Equality with the input is demanded here, though bucket and object are given, so neither may
    // be worked into the error.
    EXPECT_EQ(gcsToObjectError(same, "b", "o"), same) << same.Message();
  }
}

}  // namespace
}  // namespace vorerero::cmd::gcs
