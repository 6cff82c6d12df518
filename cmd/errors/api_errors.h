// The S3 API error table: every error reported to an S3 client is one row,
// selected by an APIErrorCode.
//
// The table is built on first use and extended once by start-up
// (extendAPIError) before the server accepts requests; afterwards it is only
// read, by any number of tasks without a lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace vorerero::cmd {

// One row of the table. 0 means no error and has no row. Several rows share
// a code word; a row is identified by its number, never by its word.
enum APIErrorCode : int64_t {
  ErrNone = 0,
  ErrAccessDenied = 1,
  ErrBadDigest = 2,
  ErrEntityTooSmall = 3,
  ErrEntityTooLarge = 4,
  ErrIncompleteBody = 5,
  ErrInternalError = 6,
  ErrInvalidAccessKeyID = 7,
  ErrInvalidBucketName = 8,
  ErrReservedBucketName = 9,
  ErrInvalidDigest = 10,
  ErrInvalidRange = 11,
  ErrInvalidCopyPartRange = 12,
  ErrInvalidCopyPartRangeSource = 13,
  ErrInvalidMaxKeys = 14,
  ErrInvalidEncodingMethod = 15,
  ErrInvalidMaxUploads = 16,
  ErrInvalidMaxParts = 17,
  ErrInvalidPartNumberMarker = 18,
  ErrInvalidRequestBody = 19,
  ErrInvalidCopySource = 20,
  ErrInvalidMetadataDirective = 21,
  ErrInvalidCopyDest = 22,
  ErrInvalidPolicyDocument = 23,
  ErrInvalidObjectState = 24,
  ErrInvalidVersionID = 25,
  ErrInvalidLocationConstraint = 26,
  ErrMalformedXML = 27,
  ErrMissingContentLength = 28,
  ErrMissingContentMD5 = 29,
  ErrMissingRequestBodyError = 30,
  ErrMaxMessageLengthExceeded = 31,
  ErrNoSuchBucket = 32,
  ErrNoSuchBucketPolicy = 33,
  ErrNoSuchBucketLifecycle = 34,
  ErrNoSuchKey = 35,
  ErrNoSuchUpload = 36,
  ErrNoSuchVersion = 37,
  ErrNotImplemented = 38,
  ErrPreconditionFailed = 39,
  ErrRequestTimeTooSkewed = 40,
  ErrSignatureDoesNotMatch = 41,
  ErrMethodNotAllowed = 42,
  ErrInvalidPart = 43,
  ErrInvalidPartOrder = 44,
  ErrAuthorizationHeaderMalformed = 45,
  ErrMalformedPOSTRequest = 46,
  ErrPOSTFileRequired = 47,
  ErrSignatureVersionNotSupported = 48,
  ErrBucketNotEmpty = 49,
  ErrAllAccessDisabled = 50,
  ErrMalformedPolicy = 51,
  ErrMissingFields = 52,
  ErrMissingCredTag = 53,
  ErrCredMalformed = 54,
  ErrInvalidRegion = 55,
  ErrInvalidServiceS3 = 56,
  ErrInvalidRequestVersion = 57,
  ErrMissingSignTag = 58,
  ErrMissingSignHeadersTag = 59,
  ErrMalformedDate = 60,
  ErrMalformedPresignedDate = 61,
  ErrMalformedCredentialDate = 62,
  ErrMalformedCredentialRegion = 63,
  ErrMalformedExpires = 64,
  ErrNegativeExpires = 65,
  ErrAuthHeaderEmpty = 66,
  ErrExpiredPresignRequest = 67,
  ErrRequestNotReadyYet = 68,
  ErrUnsignedHeaders = 69,
  ErrMissingDateHeader = 70,
  ErrInvalidQuerySignatureAlgo = 71,
  ErrInvalidQueryParams = 72,
  ErrBucketAlreadyOwnedByYou = 73,
  ErrInvalidDuration = 74,
  ErrBucketAlreadyExists = 75,
  ErrMetadataTooLarge = 76,
  ErrUnsupportedMetadata = 77,
  ErrMaximumExpires = 78,
  ErrSlowDown = 79,
  ErrInvalidPrefixMarker = 80,
  ErrBadRequest = 81,
  ErrInvalidBackendData = 82,
  ErrNoSuchBackend = 83,
  ErrInvalidEncryptionMethod = 91,
  ErrInsecureSSECustomerRequest = 92,
  ErrSSEMultipartEncrypted = 93,
  ErrSSEEncryptedObject = 94,
  ErrInvalidEncryptionParameters = 95,
  ErrInvalidSSECustomerAlgorithm = 96,
  ErrInvalidSSECustomerKey = 97,
  ErrMissingSSECustomerKey = 98,
  ErrMissingSSECustomerKeyMD5 = 99,
  ErrSSECustomerKeyMD5Mismatch = 100,
  ErrInvalidSSECustomerParameters = 101,
  ErrIncompatibleEncryptionMethod = 102,
  ErrKMSNotConfigured = 103,
  ErrKMSAuthFailure = 104,
  ErrNoAccessKey = 105,
  ErrInvalidToken = 106,
  ErrEventNotification = 107,
  ErrARNNotification = 108,
  ErrRegionNotification = 109,
  ErrOverlappingFilterNotification = 110,
  ErrFilterNameInvalid = 111,
  ErrFilterNamePrefix = 112,
  ErrFilterNameSuffix = 113,
  ErrFilterValueInvalid = 114,
  ErrOverlappingConfigs = 115,
  ErrUnsupportedNotification = 116,
  ErrContentSHA256Mismatch = 117,
  ErrUnrecognized = 118,
  ErrReadQuorum = 119,
  ErrWriteQuorum = 120,
  ErrParentIsObject = 121,
  ErrStorageFull = 122,
  ErrRequestBodyParse = 123,
  ErrObjectExistsAsDirectory = 124,
  ErrPolicyNesting = 125,
  ErrInvalidObjectName = 126,
  ErrInvalidResourceName = 127,
  ErrServerNotInitialized = 128,
  ErrOperationTimedOut = 129,
  ErrInvalidRequest = 130,
  ErrInvalidStorageClass = 131,
  ErrBackendDown = 132,
  ErrMalformedJSON = 133,
  ErrAdminNoSuchUser = 134,
  ErrAdminNoSuchPolicy = 135,
  ErrAdminInvalidArgument = 136,
  ErrAdminInvalidAccessKey = 137,
  ErrAdminInvalidSecretKey = 138,
  ErrAdminConfigNoQuorum = 139,
  ErrAdminConfigTooLarge = 140,
  ErrAdminConfigBadJSON = 141,
  ErrAdminConfigDuplicateKeys = 142,
  ErrAdminCredentialsMismatch = 143,
  ErrInsecureClientRequest = 144,
  ErrObjectTampered = 145,
  ErrHealNotImplemented = 146,
  ErrHealNoSuchProcess = 147,
  ErrHealInvalidClientToken = 148,
  ErrHealMissingBucket = 149,
  ErrHealAlreadyRunning = 150,
  ErrHealOverlappingPaths = 151,
  ErrInvalidContinuationToken = 152,
  ErrEmptyRequestBody = 153,
  ErrUnsupportedFunction = 154,
  ErrInvalidExpressionType = 155,
  ErrBusy = 156,
  ErrUnauthorizedAccess = 157,
  ErrExpressionTooLong = 158,
  ErrIllegalSqlFunctionArgument = 159,
  ErrInvalidKeyPath = 160,
  ErrInvalidCompressionFormat = 161,
  ErrInvalidFileHeaderInfo = 162,
  ErrInvalidJsonType = 163,
  ErrInvalidQuoteFields = 164,
  ErrInvalidRequestParameter = 165,
  ErrInvalidDataType = 166,
  ErrInvalidTextEncoding = 167,
  ErrInvalidDataSource = 168,
  ErrInvalidTableAlias = 169,
  ErrMissingRequiredParameter = 170,
  ErrObjectSerializationConflict = 171,
  ErrUnsupportedSqlOperation = 172,
  ErrUnsupportedSqlStructure = 173,
  ErrUnsupportedSyntax = 174,
  ErrUnsupportedRangeHeader = 175,
  ErrLexerInvalidChar = 176,
  ErrLexerInvalidOperator = 177,
  ErrLexerInvalidLiteral = 178,
  ErrLexerInvalidIONLiteral = 179,
  ErrParseExpectedDatePart = 180,
  ErrParseExpectedKeyword = 181,
  ErrParseExpectedTokenType = 182,
  ErrParseExpected2TokenTypes = 183,
  ErrParseExpectedNumber = 184,
  ErrParseExpectedRightParenBuiltinFunctionCall = 185,
  ErrParseExpectedTypeName = 186,
  ErrParseExpectedWhenClause = 187,
  ErrParseUnsupportedToken = 188,
  ErrParseUnsupportedLiteralsGroupBy = 189,
  ErrParseExpectedMember = 190,
  ErrParseUnsupportedSelect = 191,
  ErrParseUnsupportedCase = 192,
  ErrParseUnsupportedCaseClause = 193,
  ErrParseUnsupportedAlias = 194,
  ErrParseUnsupportedSyntax = 195,
  ErrParseUnknownOperator = 196,
  ErrParseMissingIdentAfterAt = 197,
  ErrParseUnexpectedOperator = 198,
  ErrParseUnexpectedTerm = 199,
  ErrParseUnexpectedToken = 200,
  ErrParseUnexpectedKeyword = 201,
  ErrParseExpectedExpression = 202,
  ErrParseExpectedLeftParenAfterCast = 203,
  ErrParseExpectedLeftParenValueConstructor = 204,
  ErrParseExpectedLeftParenBuiltinFunctionCall = 205,
  ErrParseExpectedArgumentDelimiter = 206,
  ErrParseCastArity = 207,
  ErrParseInvalidTypeParam = 208,
  ErrParseEmptySelect = 209,
  ErrParseSelectMissingFrom = 210,
  ErrParseExpectedIdentForGroupName = 211,
  ErrParseExpectedIdentForAlias = 212,
  ErrParseUnsupportedCallWithStar = 213,
  ErrParseNonUnaryAgregateFunctionCall = 214,
  ErrParseMalformedJoin = 215,
  ErrParseExpectedIdentForAt = 216,
  ErrParseAsteriskIsNotAloneInSelectList = 217,
  ErrParseCannotMixSqbAndWildcardInSelectList = 218,
  ErrParseInvalidContextForWildcardInSelectList = 219,
  ErrIncorrectSqlFunctionArgumentType = 220,
  ErrValueParseFailure = 221,
  ErrEvaluatorInvalidArguments = 222,
  ErrIntegerOverflow = 223,
  ErrLikeInvalidInputs = 224,
  ErrCastFailed = 225,
  ErrInvalidCast = 226,
  ErrEvaluatorInvalidTimestampFormatPattern = 227,
  ErrEvaluatorInvalidTimestampFormatPatternSymbolForParsing = 228,
  ErrEvaluatorTimestampFormatPatternDuplicateFields = 229,
  ErrEvaluatorUnterminatedTimestampFormatPatternToken = 230,
  ErrEvaluatorInvalidTimestampFormatPatternToken = 231,
  ErrEvaluatorInvalidTimestampFormatPatternTokenAlt = 232,
  ErrEvaluatorInvalidTimestampFormatPatternSymbol = 233,
  ErrEvaluatorBindingDoesNotExist = 234,
  ErrMissingHeaders = 235,
  ErrInvalidColumnIndex = 236,
  ErrAdminNotificationTargetsTestFailed = 237,
  ErrAdminProfilerNotEnabled = 238,
  ErrInvalidDecompressedSize = 239,
  ErrAddUserInvalidArgument = 240,
  ErrVirtualBucketRegionConflict = 241,
  ErrDefaultKMSProviderNotFound = 242,
  ErrDefaultKMSActiveKeyNotFound = 243,
  // The aws-chunked forms and the additional checksums.
  ErrMalformedTrailer = 260,
  ErrMalformedChunkedEncoding = 261,
  ErrInvalidDecodedContentLength = 262,
  ErrInvalidChecksum = 263,
  // A body that stalled or arrived too slowly.
  ErrRequestTimeout = 250,
  ErrUpstreamInternalError = 1024,
  ErrBadUpstream = 1025,
  ErrUpstreamTimeout = 1026,
  ErrUpstreamConnect = 1027,
  ErrInvalidSHA256Digest = 1028,
  ErrNoBackendsConfigured = 1029,
  ErrInvalidBackendID = 1030,
  ErrNoSuchBucketConfigs = 1031,
  ErrSecondLevelDomainForbidden = 1032,
  ErrMissingDefaultRegion = 1033,
  ErrInternationalUserIDNotRegisteredByRealName = 1034,
  ErrCreateBucketClosed = 1035,
  ErrEncryptionCopyPartUnsupported = 1036,
  ErrEncryptionPart1Missing = 1037,
  // Names and parameters refused before any decision, and the presigned V2
  // expiry bound.
  ErrKeyTooLong = 1100,
  ErrInvalidObjectKey = 1101,
  ErrInvalidQueryText = 1102,
  ErrRepeatedQueryParameter = 1103,
  ErrRepeatedConditionHeader = 1104,
  ErrMaximumExpiresV2 = 1105,
};

// One row. As an error its message is the description.
struct APIError {
  std::string Code;         // the S3 code word, e.g. "NoSuchBucket"
  std::string Description;  // the message sent to clients
  int HTTPStatusCode = 0;

  std::string Message() const { return Description; }
  friend bool operator==(const APIError&, const APIError&) = default;
};

class errorCodeMap {
 public:
  // The row of code; row 6 ("InternalError", 500) when there is none
  // (0 included).
  APIError ToAPIErr(APIErrorCode code) const;
  // Adds or replaces the row of code. Only during start-up.
  void Set(APIErrorCode code, APIError row) { rows_[code] = std::move(row); }
  const std::map<APIErrorCode, APIError>& Rows() const { return rows_; }

 private:
  std::map<APIErrorCode, APIError> rows_;
};

// A table with the fixed rows, as the process starts with.
errorCodeMap newAPIErrorTable();

// The process-wide table.
errorCodeMap& apiErrorTable();

// apiErrorTable().ToAPIErr(code).
APIError getAPIError(APIErrorCode code);

// Adds the gateway's rows 1024 to 1037 and shortens row 75's message.
// REQUIRES: called once by start-up, before any request is served.
void extendAPIError();
void extendAPIError(errorCodeMap& table);

// The row whose code word is exactly word: its code when one row has it,
// ErrUnrecognized when several do, ErrNone when none does.
APIErrorCode APIErrorCodeForCodeWord(std::string_view word);
APIErrorCode APIErrorCodeForCodeWord(const errorCodeMap& table, std::string_view word);

}  // namespace vorerero::cmd
