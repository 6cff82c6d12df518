/*
 * Turns an internal error into the answer the web console sends. toWebAPIError does the choosing:
 * it tries an error that already is a row, then the fixed values, then NotImplemented, then the
 * record types, and falls back to a logged 500. toJSONError and writeWebErrorResponse both start
 * from that row and only shape it, as a JSON-RPC object or as a status with a plain body. The two
 * lookup tables are built once, on first use, and are only read afterwards.
 */
#include "cmd/errors/web_api_errors.h"

#include <fmt/format.h>

#include "cmd/errors/api_error_values.h"
#include "cmd/errors/encryption_errors.h"
#include "cmd/errors/error_type.h"
#include "cmd/errors/object_api_errors.h"
#include "cmd/errors/storage_errors.h"
#include "cmd/logger/logger.h"
#include "pkg/auth/errors.h"
#include "pkg/conf/errors.h"
#include "pkg/hash/errors.h"
#include "pkg/objectregistry/errors.h"

namespace vorerero::cmd {

namespace {

// A fixed value answered with a row of its own, or with a table row.
struct FixedRow {
  // Compared as a whole value, so an error that wraps this one does not match and goes on to the
  // later steps.
  Error value;
  std::string code;  // empty: use tableCode
  // Read only when code is set; with tableCode the status comes from the shared table.
  int status = 0;
  APIErrorCode tableCode = ErrNone;
};

// A function-local static is built at the first call, not during start-up, when the error values
// defined in other source files might not exist yet. The language makes that first construction
// thread-safe.
const std::vector<FixedRow>& fixedRows() {
  static const std::vector<FixedRow> rows = {
      {errServerNotInitialized, "XVorereroServerNotInitialized", 503},
      {errAuthenticationFailed, "AccessDenied", 403},
      {auth::ErrInvalidAccessKeyLength, "AccessDenied", 403},
      {auth::ErrInvalidSecretKeyLength, "AccessDenied", 403},
      {errUnknownAccessKeyID, "AccessDenied", 403},
      {errSizeUnspecified, "InvalidRequest", 400},
      {errCredentialChangeNotAllowed, "MethodNotAllowed", 405},
      {errInvalidBucketName, "InvalidBucketName", 400},
      {errBadArguments, "InvalidArgument", 400},
      {conf::ErrVirtualBucketNotFound, "", 0, ErrNoSuchBucket},
      {errEncryptedObject, "", 0, ErrSSEEncryptedObject},
      {errEncryptionParamsNotApplicable, "", 0, ErrInvalidEncryptionParameters},
      {errObjectTampered, "", 0, ErrObjectTampered},
      {errMethodNotAllowed, "", 0, ErrMethodNotAllowed},
      // The registry's own conditions, as the S3 mapping answers them; the
      // first is a change decided on a version another write replaced.
      {objectregistry::ErrPreconditionFailed, "", 0, ErrPreconditionFailed},
      {objectregistry::ErrObjectNotFound, "", 0, ErrNoSuchKey},
      {objectregistry::ErrObjectVersionNotFound, "", 0, ErrNoSuchVersion},
  };
  return rows;
}

using RecordRow = std::pair<bool (*)(const Error&), APIErrorCode>;

// Each row pairs a type test with a table code, and the record's fields play no part. One test may
// cover several types: ObjectNotFound and ObjectNameInvalid both give ErrNoSuchKey. The first
// matching row wins.
const std::vector<RecordRow>& recordRows() {
  static const std::vector<RecordRow> rows = {
      {isOwnTypeOf<BucketNotFound>, ErrNoSuchBucket},
      {isOwnTypeOf<ObjectNotFound, ObjectNameInvalid>, ErrNoSuchKey},
      {isOwnTypeOf<ObjectExistsAsDirectory>, ErrObjectExistsAsDirectory},
      {isOwnTypeOf<hash::BadDigest>, ErrBadDigest},
      {isOwnTypeOf<InsufficientReadQuorum>, ErrReadQuorum},
      {isOwnTypeOf<InsufficientWriteQuorum>, ErrWriteQuorum},
      {isOwnTypeOf<PolicyNesting>, ErrPolicyNesting},
      {isOwnTypeOf<IncompleteBody>, ErrIncompleteBody},
      {isOwnTypeOf<StorageFull>, ErrStorageFull},
      {isOwnTypeOf<BucketNameInvalid>, ErrInvalidBucketName},
      {isOwnTypeOf<BucketExists>, ErrBucketAlreadyOwnedByYou},
  };
  return rows;
}

}  // namespace

APIError toWebAPIError(const Error& err) {
  // A caller that has already picked a row can pass it as the error and gets it back unchanged.
  if (const APIError* row = errors::AsOwn<APIError>(err)) return *row;
  for (const FixedRow& f : fixedRows()) {
    if (err != f.value) continue;
    // An empty code selects the shared table: conf::ErrVirtualBucketNotFound gives the
    // ErrNoSuchBucket row. Otherwise the row is put together here: errSizeUnspecified gives
    // InvalidRequest, its own message and 400.
    if (f.code.empty()) return getAPIError(f.tableCode);
    return APIError{f.code, err.Message(), f.status};
  }
  // The console answers this one as a client error, unlike the S3 table.
  if (errors::AsOwn<NotImplemented>(err)) return APIError{"NotImplemented", "Functionality not implemented", 400};
  for (const auto& [matches, code] : recordRows()) {
    if (matches(err)) return getAPIError(code);
  }
  // Reached only when no step above knew the error, so mapped errors leave no log line here. The
  // function is given no request context, hence the background one.
  logger::LogIf(Context::Background(), err);
  return APIError{"InternalError", err.Message(), 500};
}

jsonRPCError toJSONError(const Error& err, std::span<const std::string> params) {
  APIError row = toWebAPIError(err);
  // The answer when no special message applies, or when params lacks the name that message needs.
  jsonRPCError out{.Code = row.HTTPStatusCode, .Message = row.Description, .Data = std::nullopt};
  // The code stays the row's status: the console tells a missing bucket by it.
  auto named = [&](std::string message) {
    return jsonRPCError{.Code = row.HTTPStatusCode, .Message = std::move(message)};
  };
  // The tests look at the row's code and not at the error's type, so different errors that share a
  // code get the same wording. BucketNotFound and conf::ErrVirtualBucketNotFound both arrive here
  // as NoSuchBucket.
  if (row.Code == "NoSuchBucket" && !params.empty()) {
    return named(fmt::format("The specified bucket {} does not exist.", params[0]));
  }
  if (row.Code == "AllAccessDisabled" && !params.empty()) {
    return named(fmt::format("All access to this bucket {} has been disabled.", params[0]));
  }
  if (row.Code == "InvalidBucketName" && !params.empty()) {
    return named(
        fmt::format("Bucket Name {} is invalid. Lowercase letters, period, hyphen, numerals are the only "
                    "allowed characters and should be minimum 3 characters in length.",
                    params[0]));
  }
  // The key is the second param, so two are required. With the bucket alone the row's general
  // description is kept.
  if (row.Code == "NoSuchKey" && params.size() >= 2) {
    return named(fmt::format("The specified key {} does not exist", params[1]));
  }
  return out;
}

void writeWebErrorResponse(http::ResponseWriter& w, const Error& err) {
  APIError row = toWebAPIError(err);
  // The status has to go out before the body, since it comes first in an HTTP reply.
  w.WriteHeader(row.HTTPStatusCode);
  // A failed write only cuts the reply short.
  (void)w.Write(row.Description);
}

}  // namespace vorerero::cmd
