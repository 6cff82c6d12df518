/*
 * Checks the console's error mapping at its three exits. The first test compares whole rows from
 * toWebAPIError, the second looks at how toJSONError works params into the message, and the third
 * records what writeWebErrorResponse puts on the wire. Expected rows come partly from getAPIError,
 * where the console shares the S3 table, and are partly spelled out, where it has an answer of its
 * own.
 */
#include "cmd/errors/web_api_errors.h"

#include <gtest/gtest.h>

#include "cmd/errors/api_error_mapping.h"
#include "cmd/errors/api_error_values.h"
#include "cmd/errors/encryption_errors.h"
#include "cmd/errors/object_api_errors.h"
#include "cmd/errors/storage_errors.h"
#include "pkg/auth/errors.h"
#include "pkg/conf/errors.h"
#include "pkg/hash/errors.h"
#include "pkg/http/testing/response_recorder.h"
#include "pkg/objectregistry/errors.h"

namespace vorerero::cmd {
namespace {

// Code, description and status are compared together, so a row with the right status but another
// text fails.
TEST(ToWebAPIError, Table) {
  struct Case {
    std::string name;
    Error err;
    APIError want;
  };
  // Most records are default-built because the type alone selects the row. "vbucket wrapped" shows
  // the limit of the fixed values: the same error inside another one no longer matches and ends as
  // InternalError with 500, its message being the wrapper's text "x: " followed by the inner
  // message.
  const std::vector<Case> cases = {
      {"row as error", getAPIError(ErrNoSuchBucketPolicy), getAPIError(ErrNoSuchBucketPolicy)},
      {"not initialized",
       errServerNotInitialized,
       {"XVorereroServerNotInitialized", "Server not initialized, please try again", 503}},
      {"auth", errAuthenticationFailed, {"AccessDenied", "Authentication failed, check your access credentials", 403}},
      {"access key length",
       auth::ErrInvalidAccessKeyLength,
       {"AccessDenied", auth::ErrInvalidAccessKeyLength.Message(), 403}},
      {"secret key length",
       auth::ErrInvalidSecretKeyLength,
       {"AccessDenied", auth::ErrInvalidSecretKeyLength.Message(), 403}},
      {"no access key", errUnknownAccessKeyID, {"AccessDenied", errUnknownAccessKeyID.Message(), 403}},
      {"size", errSizeUnspecified, {"InvalidRequest", "Data size is unspecified", 400}},
      {"change cred",
       errCredentialChangeNotAllowed,
       {"MethodNotAllowed", errCredentialChangeNotAllowed.Message(), 405}},
      {"bucket name value", errInvalidBucketName, {"InvalidBucketName", "The specified bucket is not valid", 400}},
      {"argument", errBadArguments, {"InvalidArgument", "Invalid arguments specified", 400}},
      {"vbucket", conf::ErrVirtualBucketNotFound, getAPIError(ErrNoSuchBucket)},
      {"vbucket wrapped",
       errors::Errorf("x: {}", conf::ErrVirtualBucketNotFound),
       {"InternalError", "x: " + conf::ErrVirtualBucketNotFound.Message(), 500}},
      {"sse object", errEncryptedObject, getAPIError(ErrSSEEncryptedObject)},
      {"sse params", errEncryptionParamsNotApplicable, getAPIError(ErrInvalidEncryptionParameters)},
      {"tampered", errObjectTampered, getAPIError(ErrObjectTampered)},
      {"method", errMethodNotAllowed, getAPIError(ErrMethodNotAllowed)},
      {"changed since read", objectregistry::ErrPreconditionFailed, getAPIError(ErrPreconditionFailed)},
      {"no such object", objectregistry::ErrObjectNotFound, getAPIError(ErrNoSuchKey)},
      {"no such version", objectregistry::ErrObjectVersionNotFound, getAPIError(ErrNoSuchVersion)},
      {"bucket", BucketNotFound{}, getAPIError(ErrNoSuchBucket)},
      {"object", ObjectNotFound{}, getAPIError(ErrNoSuchKey)},
      {"object name", ObjectNameInvalid{}, getAPIError(ErrNoSuchKey)},
      {"dir", ObjectExistsAsDirectory{}, getAPIError(ErrObjectExistsAsDirectory)},
      {"not implemented", NotImplemented{}, {"NotImplemented", "Functionality not implemented", 400}},
      {"digest", hash::BadDigest{}, getAPIError(ErrBadDigest)},
      {"read quorum", InsufficientReadQuorum{}, getAPIError(ErrReadQuorum)},
      {"write quorum", InsufficientWriteQuorum{}, getAPIError(ErrWriteQuorum)},
      {"nesting", PolicyNesting{}, getAPIError(ErrPolicyNesting)},
      {"incomplete", IncompleteBody{}, getAPIError(ErrIncompleteBody)},
      {"full", StorageFull{}, getAPIError(ErrStorageFull)},
      {"bucket name record", BucketNameInvalid{}, getAPIError(ErrInvalidBucketName)},
      {"exists", BucketExists{}, getAPIError(ErrBucketAlreadyOwnedByYou)},
      {"unlisted record", PreConditionFailed{}, {"InternalError", PreConditionFailed{}.Message(), 500}},
  };
  // The loop goes through the whole table even after a mismatch, and the row's name is printed
  // with each failure.
  for (const Case& c : cases) EXPECT_EQ(toWebAPIError(c.err), c.want) << c.name;
  // The S3 mapping answers the same record with the table's 501.
  EXPECT_EQ(getAPIError(toAPIErrorCode(Context::Background(), NotImplemented{})).HTTPStatusCode, 501);
}

// A message naming its parameters keeps the row's status as the code.
TEST(ToJSONError, MessagesNameTheirParameters) {
  // The params follow the order toJSONError expects: the bucket first, then the object.
  struct Case {
    Error err;
    std::vector<std::string> params;
    int64_t code;
    std::string message;
  };
  // The rows come in pairs where a name may be absent. BucketNotFound with "photos" names the
  // bucket, and without params it keeps the table's text. ObjectNotFound with only "photos" also
  // keeps the general text, because the key would be the second param. StorageFull has no message
  // of its own, so the given "b" is left unused and the table's description is expected.
  const std::vector<Case> cases = {
      {BucketNotFound{}, {"photos"}, 404, "The specified bucket photos does not exist."},
      {BucketNotFound{}, {}, 404, "The specified bucket does not exist"},
      {ObjectNotFound{}, {"photos"}, 404, "The specified key does not exist."},
      {ObjectNotFound{}, {"photos", "a.txt"}, 404, "The specified key a.txt does not exist"},
      {getAPIError(ErrAllAccessDisabled), {"b"}, 403, "All access to this bucket b has been disabled."},
      {BucketNameInvalid{},
       {"B"},
       400,
       "Bucket Name B is invalid. Lowercase letters, period, hyphen, numerals are the only allowed characters and "
       "should be minimum 3 characters in length."},
      {StorageFull{}, {"b"}, 507, getAPIError(ErrStorageFull).Description},
  };
  for (const Case& c : cases) {
    jsonRPCError got = toJSONError(c.err, c.params);
    // The code is the HTTP status, such as 404 or 507, and not one of the negative numbers
    // JSON-RPC reserves for its own errors. The expected message labels the failure, as these rows
    // have no name.
    EXPECT_EQ(got.Code, c.code) << c.message;
    EXPECT_EQ(got.Message, c.message);
    // Data must be absent, both when the message names a param and when it is the row's own
    // description.
    EXPECT_FALSE(got.Data);
  }
}

// Uses a recorder in place of a connection, so status, body and headers can be read back after the
// call.
TEST(WriteWebErrorResponse, StatusAndDescription) {
  http::testing::ResponseRecorder w;
  // This value goes through the fixed table to the shared ErrMethodNotAllowed row, so the 405 and
  // the text below are that row's status and description.
  writeWebErrorResponse(w, errMethodNotAllowed);
  EXPECT_EQ(w.Code, 405);
  EXPECT_EQ(w.Body, "The specified method is not allowed against this resource.");
  // The function sends status and body alone; a header added to it, such as a content type, would
  // show up here.
  EXPECT_TRUE(w.SentHeaders.empty());
}

}  // namespace
}  // namespace vorerero::cmd
