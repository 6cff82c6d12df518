/*
 * Turns an internal error into the answer an S3 client gets. toAPIErrorCode searches three tables,
 * for configuration errors, fixed values and record types, then tries the message text and last
 * defaultAPIErrorCode. toAPIError fetches the row for that code and, when the row is the internal
 * error, puts an upstream service's own details in its place. Configuration errors match through
 * the whole chain but the other two tables only the error itself, so wrapping an error can change
 * its answer. The tables do not change once built.
 */
#include "cmd/errors/api_error_mapping.h"

#include <charconv>
#include <functional>
#include <utility>
#include <vector>

#include "cmd/api_headers.h"
#include "cmd/crypto/error.h"
#include "cmd/errors/api_error_values.h"
#include "cmd/errors/encryption_errors.h"
#include "cmd/errors/error_type.h"
#include "cmd/errors/object_api_errors.h"
#include "cmd/errors/service_unavailable.h"
#include "cmd/errors/storage_errors.h"
#include "cmd/errors/upstream_errors.h"
#include "cmd/get_object_reader.h"
#include "cmd/httprange.h"
#include "cmd/logger/logger.h"
#include "pkg/auth/errors.h"
#include "pkg/base/unavailable.h"
#include "pkg/conf/errors.h"
#include "pkg/event/errors.h"
#include "pkg/hash/errors.h"
#include "pkg/iamsys/errors.h"
#include "pkg/objectregistry/errors.h"
#include "s3client/error_response.h"

namespace vorerero::cmd {

namespace {

using ErrorCodeRow = std::pair<Error, APIErrorCode>;
using RecordRow = std::pair<bool (*)(const Error&), APIErrorCode>;

// Configuration errors, matched anywhere in the chain. The tables are built
// on first use, after every fixed value exists.
const std::vector<ErrorCodeRow>& configErrorRows() {
  // The first matching row wins, so when a chain holds two of these errors the earlier row
  // decides, not the outer error.
  static const std::vector<ErrorCodeRow> rows = {
      {conf::ErrVirtualBucketNotFound, ErrNoSuchBucket},
      {conf::ErrVirtualRegionNotFound, ErrInvalidLocationConstraint},
      {conf::ErrVirtualBucketNameInvalid, ErrInvalidBucketName},
      {conf::ErrVirtualBucketDuplicateVirtualRegionName, ErrBadRequest},
      {conf::ErrVirtualBucketUpstreamBucketAlreadySaved, ErrBadRequest},
      {conf::ErrVirtualBucketNameInUse, ErrBucketAlreadyOwnedByYou},
      {conf::ErrDefaultKMSProviderNotFound, ErrDefaultKMSProviderNotFound},
      {conf::ErrDefaultKMSProviderNoActiveKey, ErrDefaultKMSActiveKeyNotFound},
      {conf::ErrVirtualBucketAdjacentUpstreamBuckets, ErrVirtualBucketRegionConflict},
  };
  return rows;
}

// Fixed values, matched by identity with the error itself, in order.
const std::vector<ErrorCodeRow>& fixedErrorRows() {
  // The left side is an internal error, the right side an API code; several pairs share a name and
  // differ only by namespace or by the case of the first letter. Different errors may share a
  // code: a malformed customer key and one that does not open the object both answer
  // ErrAccessDenied, and a cancelled request answers like one that timed out.
  static const std::vector<ErrorCodeRow> rows = {
      {errBadArguments, ErrAdminInvalidArgument},
      {errNoSuchUser, ErrAdminNoSuchUser},
      {errNoSuchPolicy, ErrAdminNoSuchPolicy},
      {errSignatureMismatch, ErrSignatureDoesNotMatch},
      {errInvalidRange, ErrInvalidRange},
      {errDataTooLarge, ErrEntityTooLarge},
      {errDataTooSmall, ErrEntityTooSmall},
      {errFunctionNotImplemented, ErrNotImplemented},
      {errContentLengthTooLarge, ErrMaxMessageLengthExceeded},
      {errBodyTooShort, ErrIncompleteBody},
      {errMalformedEncoding, ErrMalformedChunkedEncoding},
      {errLineTooLong, ErrMalformedChunkedEncoding},
      {errInvalidChunkByte, ErrMalformedChunkedEncoding},
      {errChunkTooLarge, ErrMalformedChunkedEncoding},
      {errMalformedTrailer, ErrMalformedTrailer},
      {errBodyTooLong, ErrMaxMessageLengthExceeded},
      // A body longer than it declared: the verifying reader's form of the
      // value above, answered the same way (400, not an internal error).
      {hash::ErrTooMuchData, ErrMaxMessageLengthExceeded},
      {errInvalidAccessOrSecretKey, ErrInvalidAccessKeyID},
      {auth::ErrInvalidAccessKeyLength, ErrAdminInvalidAccessKey},
      {auth::ErrInvalidSecretKeyLength, ErrAdminInvalidSecretKey},
      {errEncryptionParamsNotApplicable, ErrInvalidEncryptionParameters},
      {crypto::ErrInvalidEncryptionMethod, ErrInvalidEncryptionMethod},
      {crypto::ErrInvalidCustomerAlgorithm, ErrInvalidSSECustomerAlgorithm},
      {crypto::ErrMissingCustomerKey, ErrMissingSSECustomerKey},
      {crypto::ErrMissingCustomerKeyMD5, ErrMissingSSECustomerKeyMD5},
      {crypto::ErrCustomerKeyMD5Mismatch, ErrSSECustomerKeyMD5Mismatch},
      {errObjectTampered, ErrObjectTampered},
      {crypto::ErrGatewayCopyPartNotAllowed, ErrEncryptionCopyPartUnsupported},
      // The handler passes 0 and negative numbers on; as an unreadable one.
      {crypto::ErrGatewayPartNumberInvalid, ErrInvalidPart},
      {errEncryptedObject, ErrSSEEncryptedObject},
      {errSSEKeyRotationMismatch, ErrInvalidSSECustomerParameters},
      {crypto::ErrInvalidCustomerKey, ErrAccessDenied},
      {crypto::ErrSecretKeyMismatch, ErrAccessDenied},
      {crypto::ErrIncompatibleEncryptionMethod, ErrIncompatibleEncryptionMethod},
      {errKMSNotConfigured, ErrKMSNotConfigured},
      {errOperationTimedOut, ErrOperationTimedOut},
      {ErrCanceled, ErrOperationTimedOut},
      {ErrDeadlineExceeded, ErrOperationTimedOut},
      {errPreconditionFailed, ErrPreconditionFailed},
      {objectregistry::ErrObjectNotFound, ErrNoSuchKey},
      {objectregistry::ErrPreconditionFailed, ErrPreconditionFailed},
      {objectregistry::ErrObjectVersionNotFound, ErrNoSuchVersion},
      {objectregistry::ErrNoSuchMultipartUpload, ErrNoSuchUpload},
      {objectregistry::ErrTaskBacklogFull, ErrSlowDown},
      {iamsys::ErrNoBucketPolicy, ErrNoSuchBucketPolicy},
      {errInvalidDecompressedSize, ErrInvalidDecompressedSize},
  };
  return rows;
}

// Records, matched by the error's own type.
const std::vector<RecordRow>& recordRows() {
  // A row with several types matches when the error is any one of them. Only the type counts, not
  // the record's fields, so the crypto::Error row covers both malformed encryption metadata and an
  // unsupported sealing algorithm. AccessDenied has no row here; defaultAPIErrorCode handles it.
  static const std::vector<RecordRow> rows = {
      {isOwnTypeOf<PrefixAccessDenied>, ErrAccessDenied},
      {isOwnTypeOf<hash::BadDigest, hash::ChecksumMismatch>, ErrBadDigest},
      {isOwnTypeOf<ObjectTooSmall, PartTooSmall>, ErrEntityTooSmall},
      {isOwnTypeOf<ObjectTooLarge, PartTooBig>, ErrEntityTooLarge},
      {isOwnTypeOf<IncompleteBody>, ErrIncompleteBody},
      {isOwnTypeOf<BucketNameInvalid>, ErrInvalidBucketName},
      {isOwnTypeOf<BucketNameReserved>, ErrReservedBucketName},
      {isOwnTypeOf<BucketNotFound>, ErrNoSuchBucket},
      {isOwnTypeOf<BucketPolicyNotFound>, ErrNoSuchBucketPolicy},
      {isOwnTypeOf<ObjectNotFound>, ErrNoSuchKey},
      {isOwnTypeOf<InvalidUploadID, MalformedUploadID>, ErrNoSuchUpload},
      {isOwnTypeOf<NotImplemented, UnsupportedDelimiter, InvalidUploadIDKeyCombination, InvalidMarkerPrefixCombination>,
       ErrNotImplemented},
      {isOwnTypeOf<SignatureDoesNotMatch>, ErrSignatureDoesNotMatch},
      {isOwnTypeOf<ObjectAlreadyExists>, ErrMethodNotAllowed},
      {isOwnTypeOf<InvalidPart>, ErrInvalidPart},
      {isOwnTypeOf<BucketNotEmpty>, ErrBucketNotEmpty},
      {isOwnTypeOf<AllAccessDisabled>, ErrAllAccessDisabled},
      {isOwnTypeOf<InvalidRegion>, ErrInvalidRegion},
      {isOwnTypeOf<BucketAlreadyOwnedByYou, BucketExists>, ErrBucketAlreadyOwnedByYou},
      {isOwnTypeOf<BucketAlreadyExists>, ErrBucketAlreadyExists},
      {isOwnTypeOf<UnsupportedMetadata>, ErrUnsupportedMetadata},
      {isOwnTypeOf<event::ErrInvalidEventName>, ErrEventNotification},
      {isOwnTypeOf<event::ErrARNNotFound, event::ErrInvalidARN>, ErrARNNotification},
      {isOwnTypeOf<event::ErrUnknownRegion>, ErrRegionNotification},
      {isOwnTypeOf<event::ErrDuplicateQueueConfiguration>, ErrOverlappingFilterNotification},
      {isOwnTypeOf<event::ErrInvalidFilterName>, ErrFilterNameInvalid},
      {isOwnTypeOf<event::ErrFilterNamePrefix>, ErrFilterNamePrefix},
      {isOwnTypeOf<event::ErrFilterNameSuffix>, ErrFilterNameSuffix},
      {isOwnTypeOf<event::ErrInvalidFilterValue>, ErrFilterValueInvalid},
      {isOwnTypeOf<event::ErrDuplicateEventName>, ErrOverlappingConfigs},
      {isOwnTypeOf<event::ErrUnsupportedConfiguration>, ErrUnsupportedNotification},
      {isOwnTypeOf<hash::SHA256Mismatch>, ErrContentSHA256Mismatch},
      {isOwnTypeOf<InsufficientReadQuorum>, ErrReadQuorum},
      {isOwnTypeOf<InsufficientWriteQuorum>, ErrWriteQuorum},
      {isOwnTypeOf<ParentIsObject>, ErrParentIsObject},
      {isOwnTypeOf<StorageFull>, ErrStorageFull},
      {isOwnTypeOf<ObjectExistsAsDirectory>, ErrObjectExistsAsDirectory},
      {isOwnTypeOf<ObjectNameInvalid>, ErrInvalidObjectName},
      {isOwnTypeOf<BackendDown>, ErrBackendDown},
      {isOwnTypeOf<crypto::Error>, ErrObjectTampered},
  };
  return rows;
}

// "request declared a Content-Length of N but only wrote M bytes" with M < N.
bool isIncompleteBodyMessage(std::string_view msg) {
  // The text must begin with the head, so a message with a prefix put before it does not match;
  // text after " bytes" is tolerated.
  constexpr std::string_view head = "request declared a Content-Length of ";
  constexpr std::string_view middle = " but only wrote ";
  constexpr std::string_view tail = " bytes";
  if (!msg.starts_with(head)) return false;
  msg.remove_prefix(head.size());
  // Reads a number at the front of msg and drops it, so that msg then starts at the text that
  // follows.
  auto readNumber = [&](int64_t& out) {
    const char* end = msg.data() + msg.size();
    auto [p, ec] = std::from_chars(msg.data(), end, out);
    // No digits, or a number too large for int64_t, makes the whole message a non-match.
    if (ec != std::errc() || p == msg.data()) return false;
    msg.remove_prefix(static_cast<size_t>(p - msg.data()));
    return true;
  };
  int64_t declared = 0, wrote = 0;
  if (!readNumber(declared) || !msg.starts_with(middle)) return false;
  msg.remove_prefix(middle.size());
  if (!readNumber(wrote) || !msg.starts_with(tail)) return false;
  // Declared 10 and wrote 4 is an incomplete body; declared 10 and wrote 10 is not.
  return wrote < declared;
}

}  // namespace

APIErrorCode defaultAPIErrorCode(const Error& err) {
  if (const s3client::ErrorResponse* resp = s3client::AsErrorResponse(err)) {
    // One upstream code word is looked up under another name: "XDezodStorageFull" becomes
    // "VorereroStorageFull", while a word such as "NoSuchKey" goes through unchanged.
    std::string_view code = resp->Code == "XDezodStorageFull" ? std::string_view("VorereroStorageFull") : resp->Code;
    return APIErrorCodeForCodeWord(code);
  }
  // Only an error that is itself an AccessDenied counts; one that merely wraps it becomes an
  // internal error.
  if (errors::AsOwn<AccessDenied>(err)) return ErrAccessDenied;
  return ErrInternalError;
}

APIErrorCode toAPIErrorCode(const Context& ctx, const Error& err) {
  if (!err) return ErrNone;
  APIErrorCode code = ErrNone;
  // ErrNone doubles as "nothing found yet" for both loops. A match here does not return at once,
  // because the next loop may still replace it.
  for (const auto& [value, key] : configErrorRows()) {
    if (errors::Is(err, value)) {
      code = key;
      break;
    }
  }
  // Runs even after a configuration match, and a match here overrides it: the error's own value
  // takes precedence over one found deeper in its chain. Equality looks at the error itself, so a
  // wrapped errInvalidRange is not found here.
  for (const auto& [value, key] : fixedErrorRows()) {
    if (err == value) {
      code = key;
      break;
    }
  }
  // A match in either table ends the search without logging, and before the outage check, so these
  // codes win even if the chain also holds ErrUnavailable.
  if (code != ErrNone) return code;
  // An outage anywhere below (the database did not answer) decided nothing.
  if (errors::Is(err, ErrUnavailable)) {
    // The client learns only that the service is unavailable, so the cause is logged here. This
    // comes before the record table: a record that wraps an outage must not be answered by its
    // type, for instance as a missing bucket.
    logger::LogIf(ctx, err);
    return ErrServiceUnavailable;
  }
  // Reached only when no fixed value, configuration error or outage matched, so
  // crypto::ErrSecretKeyMismatch has already been answered with ErrAccessDenied and does not count
  // as tampering.
  for (const auto& [matches, key] : recordRows()) {
    if (matches(err)) return key;
  }
  // The last test before the default goes by the wording alone, so a change to that wording where
  // the message is made would turn this answer into an internal error.
  if (isIncompleteBodyMessage(err.Message())) return ErrIncompleteBody;
  code = defaultAPIErrorCode(err);
  // Everything that gets as far as the default is logged, including an AccessDenied or an upstream
  // error whose code word is known.
  logger::LogIf(ctx, err);
  return code;
}

// No error gives an empty APIError and skips the table. Otherwise the result is the table's row,
// or the upstream service's own code, message and status if that row says "InternalError".
APIError toAPIError(const Context& ctx, const Error& err) {
  if (!err) return APIError{};
  APIError row = getAPIError(toAPIErrorCode(ctx, err));
  // The test is on the row's code word, not on the enum, so any other code whose row carries the
  // same word also goes on to the upstream checks below.
  if (row.Code != "InternalError") return row;
  if (const s3client::ErrorResponse* resp = s3client::AsErrorResponse(err)) {
    return APIError{resp->Code, resp->Message, resp->StatusCode};
  }
  if (const auto* gcs = errors::AsOwn<GCSErrorResponse>(err)) {
    // The first entry's reason serves as the code word: entries "notFound" and "backendError" give
    // "notFound". With no entries there is no reason to pass on, hence the fixed word.
    std::string code = gcs->Errors.empty() ? "XGCSInternalError" : gcs->Errors.front().Reason;
    return APIError{code, gcs->Msg, gcs->Code};
  }
  if (const auto* oss = errors::AsOwn<OSSServiceError>(err)) return APIError{oss->Code, oss->Msg, oss->StatusCode};
  if (const auto* az = errors::AsOwn<AzureStorageError>(err)) return APIError{az->Code, az->Msg, az->StatusCode};
  // No upstream record was recognised, so the client gets the general internal error and the
  // detail stays in the log.
  return row;
}

}  // namespace vorerero::cmd
