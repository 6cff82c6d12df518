/*
 * Pins the translation between internal errors and S3 errors with tables of inputs and expected
 * results. The helpers upstream and wrapped build inputs that the fixed values and record types do
 * not provide: a backend reply with a chosen code word, and an error placed inside another. Loops
 * feed the rows to toAPIErrorCode, toAPIError and ErrorRespToObjectError and use EXPECT checks, so
 * one failing row does not hide the rows after it. The way back from a reply to an object-layer
 * error is compared by kind of result, and a few record details are checked separately at its end.
 */
#include "cmd/errors/api_error_mapping.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/crypto/error.h"
#include "cmd/errors/api_error_values.h"
#include "cmd/errors/encryption_errors.h"
#include "cmd/errors/object_api_errors.h"
#include "cmd/errors/storage_errors.h"
#include "cmd/errors/upstream_errors.h"
#include "cmd/get_object_reader.h"
#include "cmd/httprange.h"
#include "pkg/auth/errors.h"
#include "pkg/base/net_error.h"
#include "pkg/conf/errors.h"
#include "pkg/event/errors.h"
#include "pkg/hash/errors.h"
#include "pkg/iamsys/errors.h"
#include "pkg/objectregistry/errors.h"
#include "s3client/error_response.h"

namespace vorerero::cmd {
namespace {

// Builds a backend's S3 error reply. The record itself becomes the returned Error; it is not
// wrapped in another one. The code word alone drives the code lookup, while message and status
// matter where toAPIError passes the reply through. The defaults let a row that only tests the
// lookup name just its code word.
Error upstream(std::string code, std::string message = "upstream says no", int status = 502) {
  s3client::ErrorResponse r;
  r.Code = std::move(code);
  r.Message = std::move(message);
  r.StatusCode = status;
  return r;
}

// Puts e one level down in a new error with a different text. The chain still leads to e, which is
// why a configuration error is found even after two calls, while a fixed value or a record such as
// BucketNotFound is no longer recognised and ends as ErrInternalError.
Error wrapped(const Error& e) { return errors::Errorf("while doing a thing: {}", e); }

// Follows the precedence of toAPIErrorCode: configuration errors, fixed values, records by type,
// then message text and upstream replies. Counter-examples sit beside the matches. For instance,
// hash::BadDigest gives ErrBadDigest while the record BadDigest of this namespace gives
// ErrInternalError, so swapping one for the other changes the reply a client sees.
TEST(ToAPIErrorCode, Table) {
  struct Case {
    std::string name;
    // A default-constructed Error stands for no error and must give ErrNone.
    Error err;
    APIErrorCode want;
  };
  // Two groups near the end need a trace. For the body text, 10 declared and 4 written bytes is a
  // short body and gives ErrIncompleteBody; 4 declared and 10 written is not short, and "x" is no
  // number, so both fall through to ErrInternalError. For upstream replies the number of table
  // rows sharing the code word decides: NoSuchKey has one row and gets it, AccessDenied is shared
  // by several and gives ErrUnrecognized, and NoSuchThing has none and gives ErrNone although an
  // error did occur.
  const std::vector<Case> cases = {
      {"nil", Error(), ErrNone},
      // Configuration errors match through wrapping.
      {"vbucket missing", conf::ErrVirtualBucketNotFound, ErrNoSuchBucket},
      {"vbucket missing wrapped twice", wrapped(wrapped(conf::ErrVirtualBucketNotFound)), ErrNoSuchBucket},
      {"vregion missing", conf::ErrVirtualRegionNotFound, ErrInvalidLocationConstraint},
      {"vbucket name", conf::ErrVirtualBucketNameInvalid, ErrInvalidBucketName},
      {"duplicate region name", conf::ErrVirtualBucketDuplicateVirtualRegionName, ErrBadRequest},
      {"upstream saved", conf::ErrVirtualBucketUpstreamBucketAlreadySaved, ErrBadRequest},
      {"name in use", conf::ErrVirtualBucketNameInUse, ErrBucketAlreadyOwnedByYou},
      {"default kms", conf::ErrDefaultKMSProviderNotFound, ErrDefaultKMSProviderNotFound},
      {"kms key", conf::ErrDefaultKMSProviderNoActiveKey, ErrDefaultKMSActiveKeyNotFound},
      {"adjacent", wrapped(conf::ErrVirtualBucketAdjacentUpstreamBuckets), ErrVirtualBucketRegionConflict},
      // The twin value with the same message is a different value.
      {"upstream bucket twin", conf::ErrUpstreamBucketAlreadySaved, ErrInternalError},
      // Fixed values match only unwrapped.
      {"invalid argument", errBadArguments, ErrAdminInvalidArgument},
      {"no such user", errNoSuchUser, ErrAdminNoSuchUser},
      {"no such policy", errNoSuchPolicy, ErrAdminNoSuchPolicy},
      {"signature", errSignatureMismatch, ErrSignatureDoesNotMatch},
      {"range", errInvalidRange, ErrInvalidRange},
      {"range wrapped", wrapped(errInvalidRange), ErrInternalError},
      {"too large", errDataTooLarge, ErrEntityTooLarge},
      {"too small", errDataTooSmall, ErrEntityTooSmall},
      {"not implemented", errFunctionNotImplemented, ErrNotImplemented},
      {"content length", errContentLengthTooLarge, ErrMaxMessageLengthExceeded},
      {"less data", errBodyTooShort, ErrIncompleteBody},
      {"more data", errBodyTooLong, ErrMaxMessageLengthExceeded},
      {"too much data", hash::ErrTooMuchData, ErrMaxMessageLengthExceeded},
      {"access key id", errInvalidAccessOrSecretKey, ErrInvalidAccessKeyID},
      {"access key length", auth::ErrInvalidAccessKeyLength, ErrAdminInvalidAccessKey},
      {"secret key length", auth::ErrInvalidSecretKeyLength, ErrAdminInvalidSecretKey},
      {"params", errEncryptionParamsNotApplicable, ErrInvalidEncryptionParameters},
      {"method", crypto::ErrInvalidEncryptionMethod, ErrInvalidEncryptionMethod},
      {"algorithm", crypto::ErrInvalidCustomerAlgorithm, ErrInvalidSSECustomerAlgorithm},
      {"missing key", crypto::ErrMissingCustomerKey, ErrMissingSSECustomerKey},
      {"missing md5", crypto::ErrMissingCustomerKeyMD5, ErrMissingSSECustomerKeyMD5},
      {"md5 mismatch", crypto::ErrCustomerKeyMD5Mismatch, ErrSSECustomerKeyMD5Mismatch},
      {"tampered", errObjectTampered, ErrObjectTampered},
      {"copy part into encrypted upload", crypto::ErrGatewayCopyPartNotAllowed, ErrEncryptionCopyPartUnsupported},
      {"encrypted part number", crypto::ErrGatewayPartNumberInvalid, ErrInvalidPart},
      {"encrypted object", errEncryptedObject, ErrSSEEncryptedObject},
      {"rotation", errSSEKeyRotationMismatch, ErrInvalidSSECustomerParameters},
      {"client key", crypto::ErrInvalidCustomerKey, ErrAccessDenied},
      {"secret mismatch", crypto::ErrSecretKeyMismatch, ErrAccessDenied},
      {"sse-c and sse-s3", crypto::ErrIncompatibleEncryptionMethod, ErrIncompatibleEncryptionMethod},
      {"kms", errKMSNotConfigured, ErrKMSNotConfigured},
      {"timed out", errOperationTimedOut, ErrOperationTimedOut},
      {"canceled", ErrCanceled, ErrOperationTimedOut},
      {"deadline", ErrDeadlineExceeded, ErrOperationTimedOut},
      {"precondition", errPreconditionFailed, ErrPreconditionFailed},
      {"registry object", objectregistry::ErrObjectNotFound, ErrNoSuchKey},
      {"registry version", objectregistry::ErrObjectVersionNotFound, ErrNoSuchVersion},
      {"registry upload", objectregistry::ErrNoSuchMultipartUpload, ErrNoSuchUpload},
      {"iam policy", iamsys::ErrNoBucketPolicy, ErrNoSuchBucketPolicy},
      {"decompressed", errInvalidDecompressedSize, ErrInvalidDecompressedSize},
      {"same text, other value", errors::New("Invalid Decompressed Size"), ErrInternalError},
      // A fixed value beats a configuration error it wraps.
      {"fixed over config", errors::Errorf("{}", conf::ErrVirtualBucketNotFound), ErrNoSuchBucket},
      // Records by their own type.
      {"prefix denied", PrefixAccessDenied{}, ErrAccessDenied},
      {"hash digest", hash::BadDigest{}, ErrBadDigest},
      {"cmd digest", BadDigest{}, ErrInternalError},
      {"object small", ObjectTooSmall{}, ErrEntityTooSmall},
      {"part small", PartTooSmall{}, ErrEntityTooSmall},
      {"object large", ObjectTooLarge{}, ErrEntityTooLarge},
      {"part big", PartTooBig{}, ErrEntityTooLarge},
      {"incomplete", IncompleteBody{}, ErrIncompleteBody},
      {"bucket name", BucketNameInvalid{}, ErrInvalidBucketName},
      {"reserved", BucketNameReserved{}, ErrReservedBucketName},
      {"bucket", BucketNotFound{}, ErrNoSuchBucket},
      {"bucket wrapped", wrapped(BucketNotFound{}), ErrInternalError},
      {"policy", BucketPolicyNotFound{}, ErrNoSuchBucketPolicy},
      {"object", ObjectNotFound{}, ErrNoSuchKey},
      {"upload id", InvalidUploadID{}, ErrNoSuchUpload},
      {"malformed upload", MalformedUploadID{}, ErrNoSuchUpload},
      {"not implemented record", NotImplemented{}, ErrNotImplemented},
      {"delimiter", UnsupportedDelimiter{}, ErrNotImplemented},
      {"upload key", InvalidUploadIDKeyCombination{}, ErrNotImplemented},
      {"marker prefix", InvalidMarkerPrefixCombination{}, ErrNotImplemented},
      {"signature record", SignatureDoesNotMatch{}, ErrSignatureDoesNotMatch},
      {"exists", ObjectAlreadyExists{}, ErrMethodNotAllowed},
      {"part", InvalidPart{}, ErrInvalidPart},
      {"not empty", BucketNotEmpty{}, ErrBucketNotEmpty},
      {"disabled", AllAccessDisabled{}, ErrAllAccessDisabled},
      {"region", InvalidRegion{}, ErrInvalidRegion},
      {"owned", BucketAlreadyOwnedByYou{}, ErrBucketAlreadyOwnedByYou},
      {"bucket exists", BucketExists{}, ErrBucketAlreadyOwnedByYou},
      {"already exists", BucketAlreadyExists{}, ErrBucketAlreadyExists},
      {"metadata", UnsupportedMetadata{}, ErrUnsupportedMetadata},
      {"event name", event::ErrInvalidEventName{}, ErrEventNotification},
      {"arn missing", event::ErrARNNotFound{}, ErrARNNotification},
      {"arn invalid", event::ErrInvalidARN{}, ErrARNNotification},
      {"event region", event::ErrUnknownRegion{}, ErrRegionNotification},
      {"queue dup", event::ErrDuplicateQueueConfiguration{}, ErrOverlappingFilterNotification},
      {"filter name", event::ErrInvalidFilterName{}, ErrFilterNameInvalid},
      {"filter prefix", event::ErrFilterNamePrefix{}, ErrFilterNamePrefix},
      {"filter suffix", event::ErrFilterNameSuffix{}, ErrFilterNameSuffix},
      {"filter value", event::ErrInvalidFilterValue{}, ErrFilterValueInvalid},
      {"event dup", event::ErrDuplicateEventName{}, ErrOverlappingConfigs},
      {"unsupported", event::ErrUnsupportedConfiguration{}, ErrUnsupportedNotification},
      {"sha256", hash::SHA256Mismatch{}, ErrContentSHA256Mismatch},
      {"cmd sha256", SHA256Mismatch{}, ErrInternalError},
      {"read quorum", InsufficientReadQuorum{}, ErrReadQuorum},
      {"write quorum", InsufficientWriteQuorum{}, ErrWriteQuorum},
      {"parent", ParentIsObject{}, ErrParentIsObject},
      {"full", StorageFull{}, ErrStorageFull},
      {"dir", ObjectExistsAsDirectory{}, ErrObjectExistsAsDirectory},
      {"object name", ObjectNameInvalid{}, ErrInvalidObjectName},
      {"backend down", BackendDown{}, ErrBackendDown},
      {"crypto", crypto::Error{.msg = "anything"}, ErrObjectTampered},
      // Unnamed records: internal, AccessDenied through the fallback.
      {"range record", InvalidRange{}, ErrInternalError},
      {"etag", InvalidETag{}, ErrInternalError},
      {"access denied", AccessDenied{}, ErrAccessDenied},
      // The incomplete-body text.
      {"short body", errors::New("request declared a Content-Length of 10 but only wrote 4 bytes"), ErrIncompleteBody},
      {"long body", errors::New("request declared a Content-Length of 4 but only wrote 10 bytes"), ErrInternalError},
      {"odd text", errors::New("request declared a Content-Length of x but only wrote 4 bytes"), ErrInternalError},
      // Upstream S3 replies by their code word.
      {"upstream full", upstream("XDezodStorageFull"), ErrStorageFull},
      {"upstream bucket", upstream("NoSuchBucket"), ErrNoSuchBucket},
      {"upstream key", upstream("NoSuchKey"), ErrNoSuchKey},
      {"upstream denied", upstream("AccessDenied"), ErrUnrecognized},
      {"upstream argument", upstream("InvalidArgument"), ErrUnrecognized},
      {"upstream unknown", upstream("NoSuchThing"), ErrNone},
      {"plain", errors::New("boom"), ErrInternalError},
  };
  for (const Case& c : cases) {
    // The label is printed on failure, since the two codes alone would not tell which row failed;
    // several rows expect the same code.
    EXPECT_EQ(toAPIErrorCode(Context::Background(), c.err), c.want) << c.name;
  }
}

// Shows the same code word with one row and then with two. The first check relies on the process
// table not having been extended in this test program; if another test did that, the lookup would
// no longer find a single row.
TEST(ToAPIErrorCode, UpstreamInternalErrorIsAmbiguousOnceStartUpAddsItsRow) {
  // Start-up's row 1024 repeats "InternalError": the reverse lookup then
  // finds two rows. (A table of its own: the process table stays as the
  // other tests expect it.)
  EXPECT_EQ(toAPIErrorCode(Context::Background(), upstream("InternalError")), ErrInternalError);
  // The table is a local value and extendAPIError changes its argument in place, so the added row
  // disappears with the test.
  errorCodeMap table = newAPIErrorTable();
  extendAPIError(table);
  // The lookup takes the table as an argument, which lets the test ask the extended copy directly
  // instead of going through toAPIErrorCode.
  EXPECT_EQ(APIErrorCodeForCodeWord(table, "InternalError"), ErrUnrecognized);
}

// Compares whole rows, so code word, description and status must all agree. This separates a reply
// that was passed through from one that was replaced by a table row, which a check of the code
// word alone could not do for NoSuchKey.
TEST(ToAPIError, RowsAndUpstreamPassThrough) {
  struct Case {
    std::string name;
    Error err;
    // Literal rows are given in the order code word, description, HTTP status.
    APIError want;
  };
  // WeirdThing shows the full path: no row has that word, so the code is 0, row 6 is taken, its
  // word is "InternalError", and the reply's own word, message and 502 replace it. NoSuchKey finds
  // its row and the upstream text "gone" is dropped. A Google Cloud Storage reply takes its code
  // word from its error item, "rateLimitExceeded" here, and falls back to "XGCSInternalError" when
  // the list is empty; its numeric Code becomes the status. The plain error also reaches row 6 but
  // carries no reply, so the row stays as it is.
  const std::vector<Case> cases = {
      {"nil", Error(), APIError{}},
      {"known row", BucketNotFound{}, getAPIError(ErrNoSuchBucket)},
      {"upstream unknown code", upstream("WeirdThing", "it broke", 502), {"WeirdThing", "it broke", 502}},
      {"upstream known code keeps the row", upstream("NoSuchKey", "gone", 404), getAPIError(ErrNoSuchKey)},
      {"gcs with items",
       GCSErrorResponse{.Code = 429, .Msg = "slow", .Errors = {{"rateLimitExceeded", "x"}}},
       {"rateLimitExceeded", "slow", 429}},
      {"gcs without items",
       GCSErrorResponse{.Code = 500, .Msg = "oops", .Errors = {}},
       {"XGCSInternalError", "oops", 500}},
      {"oss", OSSServiceError{.Code = "NoSuchKey", .Msg = "m", .StatusCode = 404}, {"NoSuchKey", "m", 404}},
      {"azure",
       AzureStorageError{.Code = "ContainerNotFound", .Msg = "m", .StatusCode = 404},
       {"ContainerNotFound", "m", 404}},
      {"plain", errors::New("boom"), getAPIError(ErrInternalError)},
  };
  for (const Case& c : cases) EXPECT_EQ(toAPIError(Context::Background(), c.err), c.want) << c.name;
}

// Classifies the result of the reverse mapping for each row, then checks one message and one field
// on their own, because the classification ignores what a record contains.
TEST(ErrorRespToObjectError, Table) {
  // Lets a row name the type of result it expects without building the record and its fields.
  // kSame means that the input came back, kNil that there is no error.
  enum Kind {
    kSame,
    kNil,
    kObjectNotFound,
    kBucketNotFound,
    kPrefixDenied,
    kBucketName,
    kPart,
    kUpload,
    kNotEmpty,
    kPartTooSmall,
    kPolicy,
    kOwned,
    kObjectName,
    kSHA,
    kBackendDown
  };
  // Reduces a result to its Kind; in is the error that was passed to the mapping. The order of the
  // tests matters: the empty test comes first so that no error in and out reads as kNil, and the
  // comparison with the input comes before the type tests so that an unchanged error is reported
  // as such whatever its type.
  auto kind = [](const Error& got, const Error& in) {
    if (!got) return kNil;
    if (got == in) return kSame;
    if (errors::As<ObjectNotFound>(got)) return kObjectNotFound;
    if (errors::As<BucketNotFound>(got)) return kBucketNotFound;
    if (errors::As<PrefixAccessDenied>(got)) return kPrefixDenied;
    if (errors::As<BucketNameInvalid>(got)) return kBucketName;
    if (errors::As<InvalidPart>(got)) return kPart;
    if (errors::As<InvalidUploadID>(got)) return kUpload;
    if (errors::As<BucketNotEmpty>(got)) return kNotEmpty;
    if (errors::As<PartTooSmall>(got)) return kPartTooSmall;
    if (errors::As<BucketPolicyNotFound>(got)) return kPolicy;
    if (errors::As<BucketAlreadyOwnedByYou>(got)) return kOwned;
    if (errors::As<ObjectNameInvalid>(got)) return kObjectName;
    if (errors::As<hash::SHA256Mismatch>(got)) return kSHA;
    if (errors::As<BackendDown>(got)) return kBackendDown;
    // This is the fallback. A further record type needs its own enumerator and its own line above
    // it, or a row expecting that type will see kSame.
    return kSame;
  };
  struct Case {
    Error err;
    // The bucket comes first, then the object; the number of entries is itself part of what the
    // rows test.
    std::vector<std::string> params;
    Kind want;
  };
  const Error plain = errors::New("boom");
  // An unreachable backend is recognised from a net::OpError for the dial or from the "i/o
  // timeout" text; the bare words "connection refused" without the record are not enough and come
  // back unchanged. NoSuchKey depends on the number of params: with "b" and "k" the object is
  // known and the result is ObjectNotFound, while one or three entries give BucketNotFound.
  // SlowDown has no rule and comes back as it was.
  const std::vector<Case> cases = {
      {Error(), {"b"}, kNil},
      {plain, {"b"}, kSame},
      {net::OpError{.Op = "dial", .Addr = "127.0.0.1:1", .Err = errors::New("connection refused")},
       {"b"},
       kBackendDown},
      {errors::New("read tcp: i/o timeout"), {"b"}, kBackendDown},
      {errors::New("connection refused"), {"b"}, kSame},
      {upstream("NoSuchKey"), {"b", "k"}, kObjectNotFound},
      {upstream("NoSuchKey"), {"b"}, kBucketNotFound},
      {upstream("NoSuchKey"), {"b", "k", "x"}, kBucketNotFound},
      {upstream("NoSuchBucket"), {"b"}, kBucketNotFound},
      {upstream("AccessDenied"), {"b", "k"}, kPrefixDenied},
      {upstream("InvalidBucketName"), {"b"}, kBucketName},
      {upstream("InvalidPart"), {"b"}, kPart},
      {upstream("NoSuchUpload"), {"b"}, kUpload},
      {upstream("BucketNotEmpty"), {"b"}, kNotEmpty},
      {upstream("EntityTooSmall"), {"b"}, kPartTooSmall},
      {upstream("NoSuchBucketPolicy"), {"b"}, kPolicy},
      {upstream("BucketAlreadyOwnedByYou"), {"b"}, kOwned},
      {upstream("XDezodInvalidObjectName"), {"b"}, kObjectName},
      {upstream("XAmzContentSHA256Mismatch"), {"b"}, kSHA},
      {upstream("SlowDown"), {"b"}, kSame},
  };
  for (const Case& c : cases) {
    // The input is passed a second time so that the classifier can tell an unchanged error from a
    // new one. Rows have no label here, so the input's message is printed on failure.
    EXPECT_EQ(kind(ErrorRespToObjectError(c.err, c.params), c.err), c.want) << c.err.Message();
  }
  // A std::string vector is spelled out because a bare brace list does not convert to the span
  // parameter in C++20. The temporary lives until the end of this statement, which covers the
  // call.
  Error notEmpty = ErrorRespToObjectError(upstream("BucketNotEmpty"), std::vector<std::string>{"b"});
  // The expected text ends with the space after the colon although bucket "b" was passed, so the
  // trailing space belongs to the comparison.
  EXPECT_EQ(notEmpty.Message(), "Bucket not empty: ");
  Error missing = ErrorRespToObjectError(upstream("NoSuchKey"), std::vector<std::string>{"b", "k"});
  // With exactly two params the second one must arrive in the record as the object. The vector
  // that held it is gone by now, so the record needs its own copy of the name.
  EXPECT_EQ(errors::As<ObjectNotFound>(missing)->Object, "k");
}

}  // namespace
}  // namespace vorerero::cmd
