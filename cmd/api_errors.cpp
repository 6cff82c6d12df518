/*
 * Maps internal error codes to what a client of the S3 interface is told: a code word, a
 * description and an HTTP status. newAPIErrorTable fills a table from fixed rows plus two whose
 * text is computed, and the process-wide table behind apiErrorTable is built that way on first
 * use. extendAPIError puts further rows on top, so it has to run before a lookup needs one of
 * them. Lookups go both ways: from code to row, where an unknown code becomes an internal error,
 * and from code word back to code, where a word shared by several rows has no single answer.
 */
#include "cmd/api_errors.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cmd/encryption_errors.h"

namespace vorerero::cmd {

namespace {

// Admin configuration bodies may be 256 KiB plus 128 bytes of envelope.
constexpr int64_t maxConfigJSONSize = 256 * 1024 + 128;

// Rows with a fixed description, in key order.
const std::vector<std::pair<APIErrorCode, APIError>>& baseRows() {
  // The code word cannot be worked out from the enumerator: ErrInvalidToken has InvalidTokenId and
  // ErrParentIsObject has XDezodParentIsObject. Nor does a word fix the status: AccessDenied goes
  // with 403 for ErrAccessDenied but with 400 for ErrMissingSignTag. Several codes may share a
  // word, as the many InvalidArgument rows do, which costs that word its reverse lookup in
  // APIErrorCodeForCodeWord. Giving a new row a word that has had one row so far, such as
  // NoSuchKey, would change the answer for that word from ErrNoSuchKey to ErrUnrecognized.
  static const std::vector<std::pair<APIErrorCode, APIError>> rows = {
      {ErrAccessDenied, {"AccessDenied", "Access Denied.", 403}},
      {ErrBadDigest, {"BadDigest", "The Content-Md5 you specified did not match what we received.", 400}},
      {ErrEntityTooSmall, {"EntityTooSmall", "Your proposed upload is smaller than the minimum allowed object size.", 400}},
      {ErrEntityTooLarge, {"EntityTooLarge", "Your proposed upload exceeds the maximum allowed object size.", 400}},
      {ErrIncompleteBody, {"IncompleteBody", "You did not provide the number of bytes specified by the Content-Length HTTP header.", 400}},
      {ErrInternalError, {"InternalError", "We encountered an internal error, please try again.", 500}},
      {ErrInvalidAccessKeyID, {"InvalidAccessKeyId", "The access key ID you provided does not exist in our records.", 403}},
      {ErrInvalidBucketName, {"InvalidBucketName", "The specified bucket is not valid.", 400}},
      {ErrReservedBucketName, {"ReservedBucketName", "The specified bucket name is reserved.", 400}},
      {ErrInvalidDigest, {"InvalidDigest", "The Content-Md5 you specified is not valid.", 400}},
      {ErrInvalidRange, {"InvalidRange", "The requested range is not satisfiable", 416}},
      {ErrInvalidCopyPartRange, {"InvalidArgument", "The x-amz-copy-source-range value must be of the form bytes=first-last where first and last are the zero-based offsets of the first and last bytes to copy", 400}},
      {ErrInvalidCopyPartRangeSource, {"InvalidArgument", "Range specified is not valid for source object", 400}},
      {ErrInvalidMaxKeys, {"InvalidArgument", "Argument maxKeys must be an integer between 0 and 2147483647", 400}},
      {ErrInvalidEncodingMethod, {"InvalidArgument", "Invalid Encoding Method specified in Request", 400}},
      {ErrInvalidMaxUploads, {"InvalidArgument", "Argument max-uploads must be an integer between 0 and 2147483647", 400}},
      {ErrInvalidMaxParts, {"InvalidArgument", "Argument max-parts must be an integer between 0 and 2147483647", 400}},
      {ErrInvalidPartNumberMarker, {"InvalidArgument", "Argument partNumberMarker must be an integer.", 400}},
      {ErrInvalidRequestBody, {"InvalidArgument", "Body shouldn't be set for this request.", 400}},
      {ErrInvalidCopySource, {"InvalidArgument", "Copy Source must mention the source bucket and key: sourcebucket/sourcekey.", 400}},
      {ErrInvalidMetadataDirective, {"InvalidArgument", "Unknown metadata directive.", 400}},
      {ErrInvalidCopyDest, {"InvalidRequest", "This copy request is illegal because it is trying to copy an object to itself without changing the object's metadata, storage class, website redirect location or encryption attributes.", 400}},
      {ErrInvalidPolicyDocument, {"InvalidPolicyDocument", "The content of the form does not meet the conditions specified in the policy document.", 400}},
      {ErrInvalidObjectState, {"InvalidObjectState", "The operation is not valid for the current state of the object.", 403}},
      {ErrInvalidVersionID, {"InvalidArgument", "Invalid version id specified", 400}},
      {ErrInvalidLocationConstraint, {"InvalidLocationConstraint", "The specified location-constraint is not valid", 400}},
      {ErrMalformedXML, {"MalformedXML", "The XML you provided was not well-formed or did not validate against our published schema.", 400}},
      {ErrMissingContentLength, {"MissingContentLength", "You must provide the Content-Length HTTP header.", 411}},
      {ErrMissingContentMD5, {"MissingContentMD5", "Missing required header for this request: Content-Md5.", 400}},
      {ErrMissingRequestBodyError, {"MissingRequestBodyError", "Request body is empty.", 411}},
      {ErrMaxMessageLengthExceeded, {"MaxMessageLengthExceeded", "Your request was too big.", 400}},
      {ErrNoSuchBucket, {"NoSuchBucket", "The specified bucket does not exist", 404}},
      {ErrNoSuchBucketPolicy, {"NoSuchBucketPolicy", "The bucket policy does not exist", 404}},
      {ErrNoSuchBucketLifecycle, {"NoSuchBucketLifecyclePolicy", "The bucket lifecycle policy does not exist", 404}},
      {ErrNoSuchKey, {"NoSuchKey", "The specified key does not exist.", 404}},
      {ErrNoSuchUpload, {"NoSuchUpload", "The specified multipart upload does not exist. The upload ID may be invalid, or the upload may have been aborted or completed.", 404}},
      {ErrNoSuchVersion, {"NoSuchVersion", "Indicates that the version ID specified in the request does not match an existing version.", 404}},
      {ErrNotImplemented, {"NotImplemented", "A header you provided implies functionality that is not implemented", 501}},
      {ErrPreconditionFailed, {"PreconditionFailed", "At least one of the pre-conditions you specified did not hold", 412}},
      {ErrRequestTimeTooSkewed, {"RequestTimeTooSkewed", "The difference between the request time and the server's time is too large.", 403}},
      {ErrSignatureDoesNotMatch, {"SignatureDoesNotMatch", "The request signature we calculated does not match the signature you provided. Check your key and signing method.", 403}},
      {ErrMethodNotAllowed, {"MethodNotAllowed", "The specified method is not allowed against this resource.", 405}},
      {ErrInvalidPart, {"InvalidPart", "One or more of the specified parts could not be found.  The part may not have been uploaded, or the specified entity tag may not match the part's entity tag.", 400}},
      {ErrInvalidPartOrder, {"InvalidPartOrder", "The list of parts was not in ascending order. The parts list must be specified in order by part number.", 400}},
      {ErrAuthorizationHeaderMalformed, {"AuthorizationHeaderMalformed", "The authorization header is malformed; the region is wrong; expecting 'us-east-1'.", 400}},
      {ErrMalformedPOSTRequest, {"MalformedPOSTRequest", "The body of your POST request is not well-formed multipart/form-data.", 400}},
      {ErrPOSTFileRequired, {"InvalidArgument", "POST requires exactly one file upload per request.", 400}},
      {ErrSignatureVersionNotSupported, {"InvalidRequest", "The authorization mechanism you have provided is not supported. Please use AWS4-HMAC-SHA256.", 400}},
      {ErrBucketNotEmpty, {"BucketNotEmpty", "The bucket you tried to delete is not empty", 409}},
      {ErrAllAccessDisabled, {"AllAccessDisabled", "All access to this bucket has been disabled.", 403}},
      {ErrMalformedPolicy, {"MalformedPolicy", "Policy has invalid resource.", 400}},
      {ErrMissingFields, {"MissingFields", "Missing fields in request.", 400}},
      {ErrMissingCredTag, {"InvalidRequest", "Missing Credential field for this request.", 400}},
      {ErrCredMalformed, {"AuthorizationQueryParametersError", "Error parsing the X-Amz-Credential parameter; the Credential is mal-formed; expecting \"<YOUR-AKID>/YYYYMMDD/REGION/SERVICE/aws4_request\".", 400}},
      {ErrInvalidRegion, {"InvalidRegion", "Region does not match.", 400}},
      {ErrInvalidServiceS3, {"AuthorizationQueryParametersError", "Error parsing the X-Amz-Credential parameter; incorrect service. This endpoint belongs to \"s3\".", 400}},
      {ErrInvalidRequestVersion, {"AuthorizationQueryParametersError", "Error parsing the X-Amz-Credential parameter; incorrect terminal. This endpoint uses \"aws4_request\".", 400}},
      {ErrMissingSignTag, {"AccessDenied", "Signature header missing Signature field.", 400}},
      {ErrMissingSignHeadersTag, {"InvalidArgument", "Signature header missing SignedHeaders field.", 400}},
      {ErrMalformedDate, {"MalformedDate", "Invalid date format header, expected to be in ISO8601, RFC1123 or RFC1123Z time format.", 400}},
      {ErrMalformedPresignedDate, {"AuthorizationQueryParametersError", "X-Amz-Date must be in the ISO8601 Long Format \"yyyyMMdd'T'HHmmss'Z'\"", 400}},
      {ErrMalformedCredentialDate, {"AuthorizationQueryParametersError", "Error parsing the X-Amz-Credential parameter; incorrect date format \"%s\". This date in the credential must be in the format \"yyyyMMdd\".", 400}},
      {ErrMalformedCredentialRegion, {"AuthorizationQueryParametersError", "Error parsing the X-Amz-Credential parameter; the region is wrong;", 400}},
      {ErrMalformedExpires, {"AuthorizationQueryParametersError", "X-Amz-Expires should be a number", 400}},
      {ErrNegativeExpires, {"AuthorizationQueryParametersError", "X-Amz-Expires must be non-negative", 400}},
      {ErrAuthHeaderEmpty, {"InvalidArgument", "Authorization header is invalid -- one and only one ' ' (space) required.", 400}},
      {ErrExpiredPresignRequest, {"AccessDenied", "Request has expired", 403}},
      {ErrRequestNotReadyYet, {"AccessDenied", "Request is not valid yet", 403}},
      {ErrUnsignedHeaders, {"AccessDenied", "There were headers present in the request which were not signed", 400}},
      {ErrMissingDateHeader, {"AccessDenied", "AWS authentication requires a valid Date or x-amz-date header", 400}},
      {ErrInvalidQuerySignatureAlgo, {"AuthorizationQueryParametersError", "X-Amz-Algorithm only supports \"AWS4-HMAC-SHA256\".", 400}},
      {ErrInvalidQueryParams, {"AuthorizationQueryParametersError", "Query-string authentication version 4 requires the X-Amz-Algorithm, X-Amz-Credential, X-Amz-Signature, X-Amz-Date, X-Amz-SignedHeaders, and X-Amz-Expires parameters.", 400}},
      {ErrBucketAlreadyOwnedByYou, {"BucketAlreadyOwnedByYou", "Your previous request to create the named bucket succeeded and you already own it.", 409}},
      {ErrInvalidDuration, {"InvalidDuration", "Duration provided in the request is invalid.", 400}},
      {ErrBucketAlreadyExists, {"BucketAlreadyExists", "The requested bucket name is not available. The bucket namespace is shared by all users of the system. Please select a different name and try again.", 409}},
      {ErrMetadataTooLarge, {"InvalidArgument", "Your metadata headers exceed the maximum allowed metadata size.", 400}},
      {ErrUnsupportedMetadata, {"InvalidArgument", "Your metadata headers are not supported.", 400}},
      {ErrMaximumExpires, {"AuthorizationQueryParametersError", "X-Amz-Expires must be less than a week (in seconds); that is, the given X-Amz-Expires must be less than 604800 seconds", 400}},
      {ErrSlowDown, {"SlowDown", "Please reduce your request", 503}},
      {ErrInvalidPrefixMarker, {"InvalidPrefixMarker", "Invalid marker prefix combination", 400}},
      {ErrBadRequest, {"BadRequest", "400 BadRequest", 400}},
      {ErrInvalidBackendData, {"InvalidBackendData", "Not able to create a backend from the provided data in the request", 400}},
      {ErrNoSuchBackend, {"NoSuchBackend", "The specified backend does not exist", 404}},
      {ErrInvalidEncryptionMethod, {"InvalidRequest", "The encryption method specified is not supported", 400}},
      {ErrInsecureSSECustomerRequest, {"InvalidRequest", "Requests specifying Server Side Encryption with Customer provided keys must be made over a secure connection.", 400}},
      {ErrSSEMultipartEncrypted, {"InvalidRequest", "The multipart upload initiate requested encryption. Subsequent part requests must include the appropriate encryption parameters.", 400}},
      {ErrSSEEncryptedObject, {"InvalidRequest", "The object was stored using a form of Server Side Encryption. The correct parameters must be provided to retrieve the object.", 400}},
      {ErrInvalidEncryptionParameters, {"InvalidRequest", "The encryption parameters are not applicable to this object.", 400}},
      {ErrInvalidSSECustomerAlgorithm, {"InvalidArgument", "Requests specifying Server Side Encryption with Customer provided keys must provide a valid encryption algorithm.", 400}},
      {ErrInvalidSSECustomerKey, {"InvalidArgument", "The secret key was invalid for the specified algorithm.", 400}},
      {ErrMissingSSECustomerKey, {"InvalidArgument", "Requests specifying Server Side Encryption with Customer provided keys must provide an appropriate secret key.", 400}},
      {ErrMissingSSECustomerKeyMD5, {"InvalidArgument", "Requests specifying Server Side Encryption with Customer provided keys must provide the client calculated MD5 of the secret key.", 400}},
      {ErrSSECustomerKeyMD5Mismatch, {"InvalidArgument", "The calculated MD5 hash of the key did not match the hash that was provided.", 400}},
      {ErrInvalidSSECustomerParameters, {"InvalidArgument", "The provided encryption parameters did not match the ones used originally.", 400}},
      {ErrIncompatibleEncryptionMethod, {"InvalidArgument", "Server side encryption specified with both SSE-C and SSE-S3 headers", 400}},
      {ErrKMSNotConfigured, {"InvalidArgument", "Server side encryption specified but KMS is not configured", 400}},
      {ErrKMSAuthFailure, {"InvalidArgument", "Server side encryption specified but KMS authorization failed", 400}},
      {ErrNoAccessKey, {"AccessDenied", "No AWSAccessKey was presented", 403}},
      {ErrInvalidToken, {"InvalidTokenId", "The security token included in the request is invalid", 403}},
      {ErrEventNotification, {"InvalidArgument", "A specified event is not supported for notifications.", 400}},
      {ErrARNNotification, {"InvalidArgument", "A specified destination ARN does not exist or is not well-formed. Verify the destination ARN.", 400}},
      {ErrRegionNotification, {"InvalidArgument", "A specified destination is in a different region than the bucket. You must use a destination that resides in the same region as the bucket.", 400}},
      {ErrOverlappingFilterNotification, {"InvalidArgument", "An object key name filtering rule defined with overlapping prefixes, overlapping suffixes, or overlapping combinations of prefixes and suffixes for the same event types.", 400}},
      {ErrFilterNameInvalid, {"InvalidArgument", "filter rule name must be either prefix or suffix", 400}},
      {ErrFilterNamePrefix, {"InvalidArgument", "Cannot specify more than one prefix rule in a filter.", 400}},
      {ErrFilterNameSuffix, {"InvalidArgument", "Cannot specify more than one suffix rule in a filter.", 400}},
      {ErrFilterValueInvalid, {"InvalidArgument", "Size of filter rule value cannot exceed 1024 bytes in UTF-8 representation", 400}},
      {ErrOverlappingConfigs, {"InvalidArgument", "Configurations overlap. Configurations on the same bucket cannot share a common event type.", 400}},
      {ErrUnsupportedNotification, {"UnsupportedNotification", "Vorerero server does not support Topic or Cloud Function based notifications.", 400}},
      {ErrContentSHA256Mismatch, {"XAmzContentSHA256Mismatch", "The provided 'x-amz-content-sha256' header does not match what was computed.", 400}},
      {ErrUnrecognized, {"VorereroUnrecogized", "Vorerero encountered an error it does not recognize, please check the logs for more detailed information.", 400}},
      {ErrReadQuorum, {"VorereroReadQuorum", "Multiple disk failures, unable to reconstruct data.", 503}},
      {ErrWriteQuorum, {"VorereroWriteQuorum", "Multiple disks failures, unable to write data.", 503}},
      {ErrParentIsObject, {"XDezodParentIsObject", "Object-prefix is already an object, please choose a different object-prefix name.", 400}},
      {ErrStorageFull, {"VorereroStorageFull", "Storage backend has reached its minimum free disk threshold. Please delete a few objects to proceed.", 507}},
      {ErrRequestBodyParse, {"VorereroRequestBodyParse", "The request body failed to parse.", 400}},
      {ErrObjectExistsAsDirectory, {"VorereroObjectExistsAsDirectory", "Object name already exists as a directory.", 409}},
      {ErrPolicyNesting, {"VorereroPolicyNesting", "New bucket policy conflicts with an existing policy. Please try again with new prefix.", 409}},
      {ErrInvalidObjectName, {"VorereroInvalidObjectName", "Object name contains unsupported characters.", 400}},
      {ErrInvalidResourceName, {"VorereroInvalidResourceName", "Resource name contains bad components such as \"..\" or \".\".", 400}},
      {ErrServerNotInitialized, {"VorereroServerNotInitialized", "Server not initialized, please try again.", 503}},
      {ErrOperationTimedOut, {"VorereroServerTimedOut", "A timeout occurred while trying to lock a resource", 408}},
      {ErrInvalidRequest, {"InvalidRequest", "Invalid Request", 400}},
      {ErrInvalidStorageClass, {"InvalidStorageClass", "Invalid storage class.", 400}},
      {ErrBackendDown, {"XVorereroBackendDown", "Object storage backend is unreachable", 503}},
      {ErrMalformedJSON, {"VorereroMalformedJSON", "The JSON you provided was not well-formed or did not validate against our published format.", 400}},
      {ErrAdminNoSuchUser, {"XVorereroAdminNoSuchUser", "The specified user does not exist.", 404}},
      {ErrAdminNoSuchPolicy, {"XVorereroAdminNoSuchPolicy", "The canned policy does not exist.", 404}},
      {ErrAdminInvalidArgument, {"XVorereroAdminInvalidArgument", "Invalid arguments specified.", 400}},
      {ErrAdminInvalidAccessKey, {"VorereroAdminInvalidAccessKey", "The access key is invalid.", 400}},
      {ErrAdminInvalidSecretKey, {"VorereroAdminInvalidSecretKey", "The secret key is invalid.", 400}},
      {ErrAdminConfigNoQuorum, {"VorereroAdminConfigNoQuorum", "Configuration update failed because server quorum was not met", 503}},
      {ErrAdminConfigBadJSON, {"XVorereroAdminConfigBadJSON", "JSON configuration provided is of incorrect format", 400}},
      {ErrAdminConfigDuplicateKeys, {"XVorereroAdminConfigDuplicateKeys", "JSON configuration provided has objects with duplicate keys", 400}},
      {ErrAdminCredentialsMismatch, {"VorereroAdminCredentialsMismatch", "Credentials in config mismatch with server environment variables", 503}},
      {ErrInsecureClientRequest, {"VorereroInsecureClientRequest", "Cannot respond to plain-text request from TLS-encrypted server", 400}},
      {ErrHealNotImplemented, {"VorereroHealNotImplemented", "This server does not implement heal functionality.", 400}},
      {ErrHealNoSuchProcess, {"VorereroHealNoSuchProcess", "No such heal process is running on the server", 400}},
      {ErrHealInvalidClientToken, {"VorereroHealInvalidClientToken", "Client token mismatch", 400}},
      {ErrHealMissingBucket, {"VorereroHealMissingBucket", "A heal start request with a non-empty object-prefix parameter requires a bucket to be specified.", 400}},
      {ErrHealAlreadyRunning, {"VorereroHealAlreadyRunning", "", 400}},
      {ErrHealOverlappingPaths, {"VorereroHealOverlappingPaths", "", 400}},
      {ErrInvalidContinuationToken, {"InvalidArgument", "The continuation token provided is incorrect", 400}},
      {ErrEmptyRequestBody, {"EmptyRequestBody", "Request body cannot be empty.", 400}},
      {ErrUnsupportedFunction, {"UnsupportedFunction", "Encountered an unsupported SQL function.", 400}},
      {ErrInvalidExpressionType, {"InvalidExpressionType", "The ExpressionType is invalid. Only SQL expressions are supported at this time.", 400}},
      {ErrBusy, {"Busy", "The service is unavailable. Please retry.", 503}},
      {ErrUnauthorizedAccess, {"UnauthorizedAccess", "You are not authorized to perform this operation", 401}},
      {ErrExpressionTooLong, {"ExpressionTooLong", "The SQL expression is too long: The maximum byte-length for the SQL expression is 256 KB.", 400}},
      {ErrIllegalSqlFunctionArgument, {"IllegalSqlFunctionArgument", "Illegal argument was used in the SQL function.", 400}},
      {ErrInvalidKeyPath, {"InvalidKeyPath", "Key path in the SQL expression is invalid.", 400}},
      {ErrInvalidCompressionFormat, {"InvalidCompressionFormat", "The file is not in a supported compression format. Only GZIP is supported at this time.", 400}},
      {ErrInvalidFileHeaderInfo, {"InvalidFileHeaderInfo", "The FileHeaderInfo is invalid. Only NONE, USE, and IGNORE are supported.", 400}},
      {ErrInvalidJsonType, {"InvalidJsonType", "The JsonType is invalid. Only DOCUMENT and LINES are supported at this time.", 400}},
      {ErrInvalidQuoteFields, {"InvalidQuoteFields", "The QuoteFields is invalid. Only ALWAYS and ASNEEDED are supported.", 400}},
      {ErrInvalidRequestParameter, {"InvalidRequestParameter", "The value of a parameter in SelectRequest element is invalid. Check the service API documentation and try again.", 400}},
      {ErrInvalidDataType, {"InvalidDataType", "The SQL expression contains an invalid data type.", 400}},
      {ErrInvalidTextEncoding, {"InvalidTextEncoding", "Invalid encoding type. Only UTF-8 encoding is supported at this time.", 400}},
      {ErrInvalidDataSource, {"InvalidDataSource", "Invalid data source type. Only CSV and JSON are supported at this time.", 400}},
      {ErrInvalidTableAlias, {"InvalidTableAlias", "The SQL expression contains an invalid table alias.", 400}},
      {ErrMissingRequiredParameter, {"MissingRequiredParameter", "The SelectRequest entity is missing a required parameter. Check the service documentation and try again.", 400}},
      {ErrObjectSerializationConflict, {"ObjectSerializationConflict", "The SelectRequest entity can only contain one of CSV or JSON. Check the service documentation and try again.", 400}},
      {ErrUnsupportedSqlOperation, {"UnsupportedSqlOperation", "Encountered an unsupported SQL operation.", 400}},
      {ErrUnsupportedSqlStructure, {"UnsupportedSqlStructure", "Encountered an unsupported SQL structure. Check the SQL Reference.", 400}},
      {ErrUnsupportedSyntax, {"UnsupportedSyntax", "Encountered invalid syntax.", 400}},
      {ErrUnsupportedRangeHeader, {"UnsupportedRangeHeader", "Range header is not supported for this operation.", 400}},
      {ErrLexerInvalidChar, {"LexerInvalidChar", "The SQL expression contains an invalid character.", 400}},
      {ErrLexerInvalidOperator, {"LexerInvalidOperator", "The SQL expression contains an invalid literal.", 400}},
      {ErrLexerInvalidLiteral, {"LexerInvalidLiteral", "The SQL expression contains an invalid operator.", 400}},
      {ErrLexerInvalidIONLiteral, {"LexerInvalidIONLiteral", "The SQL expression contains an invalid operator.", 400}},
      {ErrParseExpectedDatePart, {"ParseExpectedDatePart", "Did not find the expected date part in the SQL expression.", 400}},
      {ErrParseExpectedKeyword, {"ParseExpectedKeyword", "Did not find the expected keyword in the SQL expression.", 400}},
      {ErrParseExpectedTokenType, {"ParseExpectedTokenType", "Did not find the expected token in the SQL expression.", 400}},
      {ErrParseExpected2TokenTypes, {"ParseExpected2TokenTypes", "Did not find the expected token in the SQL expression.", 400}},
      {ErrParseExpectedNumber, {"ParseExpectedNumber", "Did not find the expected number in the SQL expression.", 400}},
      {ErrParseExpectedRightParenBuiltinFunctionCall, {"ParseExpectedRightParenBuiltinFunctionCall", "Did not find the expected right parenthesis character in the SQL expression.", 400}},
      {ErrParseExpectedTypeName, {"ParseExpectedTypeName", "Did not find the expected type name in the SQL expression.", 400}},
      {ErrParseExpectedWhenClause, {"ParseExpectedWhenClause", "Did not find the expected WHEN clause in the SQL expression. CASE is not supported.", 400}},
      {ErrParseUnsupportedToken, {"ParseUnsupportedToken", "The SQL expression contains an unsupported token.", 400}},
      {ErrParseUnsupportedLiteralsGroupBy, {"ParseUnsupportedLiteralsGroupBy", "The SQL expression contains an unsupported use of GROUP BY.", 400}},
      {ErrParseExpectedMember, {"ParseExpectedMember", "The SQL expression contains an unsupported use of MEMBER.", 400}},
      {ErrParseUnsupportedSelect, {"ParseUnsupportedSelect", "The SQL expression contains an unsupported use of SELECT.", 400}},
      {ErrParseUnsupportedCase, {"ParseUnsupportedCase", "The SQL expression contains an unsupported use of CASE.", 400}},
      {ErrParseUnsupportedCaseClause, {"ParseUnsupportedCaseClause", "The SQL expression contains an unsupported use of CASE.", 400}},
      {ErrParseUnsupportedAlias, {"ParseUnsupportedAlias", "The SQL expression contains an unsupported use of ALIAS.", 400}},
      {ErrParseUnsupportedSyntax, {"ParseUnsupportedSyntax", "The SQL expression contains unsupported syntax.", 400}},
      {ErrParseUnknownOperator, {"ParseUnknownOperator", "The SQL expression contains an invalid operator.", 400}},
      {ErrParseMissingIdentAfterAt, {"ParseMissingIdentAfterAt", "Did not find the expected identifier after the @ symbol in the SQL expression.", 400}},
      {ErrParseUnexpectedOperator, {"ParseUnexpectedOperator", "The SQL expression contains an unexpected operator.", 400}},
      {ErrParseUnexpectedTerm, {"ParseUnexpectedTerm", "The SQL expression contains an unexpected term.", 400}},
      {ErrParseUnexpectedToken, {"ParseUnexpectedToken", "The SQL expression contains an unexpected token.", 400}},
      {ErrParseUnexpectedKeyword, {"ParseUnexpectedKeyword", "The SQL expression contains an unexpected keyword.", 400}},
      {ErrParseExpectedExpression, {"ParseExpectedExpression", "Did not find the expected SQL expression.", 400}},
      {ErrParseExpectedLeftParenAfterCast, {"ParseExpectedLeftParenAfterCast", "Did not find expected the left parenthesis in the SQL expression.", 400}},
      {ErrParseExpectedLeftParenValueConstructor, {"ParseExpectedLeftParenValueConstructor", "Did not find expected the left parenthesis in the SQL expression.", 400}},
      {ErrParseExpectedLeftParenBuiltinFunctionCall, {"ParseExpectedLeftParenBuiltinFunctionCall", "Did not find the expected left parenthesis in the SQL expression.", 400}},
      {ErrParseExpectedArgumentDelimiter, {"ParseExpectedArgumentDelimiter", "Did not find the expected argument delimiter in the SQL expression.", 400}},
      {ErrParseCastArity, {"ParseCastArity", "The SQL expression CAST has incorrect arity.", 400}},
      {ErrParseInvalidTypeParam, {"ParseInvalidTypeParam", "The SQL expression contains an invalid parameter value.", 400}},
      {ErrParseEmptySelect, {"ParseEmptySelect", "The SQL expression contains an empty SELECT.", 400}},
      {ErrParseSelectMissingFrom, {"ParseSelectMissingFrom", "GROUP is not supported in the SQL expression.", 400}},
      {ErrParseExpectedIdentForGroupName, {"ParseExpectedIdentForGroupName", "GROUP is not supported in the SQL expression.", 400}},
      {ErrParseExpectedIdentForAlias, {"ParseExpectedIdentForAlias", "Did not find the expected identifier for the alias in the SQL expression.", 400}},
      {ErrParseUnsupportedCallWithStar, {"ParseUnsupportedCallWithStar", "Only COUNT with (*) as a parameter is supported in the SQL expression.", 400}},
      {ErrParseNonUnaryAgregateFunctionCall, {"ParseNonUnaryAgregateFunctionCall", "Only one argument is supported for aggregate functions in the SQL expression.", 400}},
      {ErrParseMalformedJoin, {"ParseMalformedJoin", "JOIN is not supported in the SQL expression.", 400}},
      {ErrParseExpectedIdentForAt, {"ParseExpectedIdentForAt", "Did not find the expected identifier for AT name in the SQL expression.", 400}},
      {ErrParseAsteriskIsNotAloneInSelectList, {"ParseAsteriskIsNotAloneInSelectList", "Other expressions are not allowed in the SELECT list when '*' is used without dot notation in the SQL expression.", 400}},
      {ErrParseCannotMixSqbAndWildcardInSelectList, {"ParseCannotMixSqbAndWildcardInSelectList", "Cannot mix [] and * in the same expression in a SELECT list in SQL expression.", 400}},
      {ErrParseInvalidContextForWildcardInSelectList, {"ParseInvalidContextForWildcardInSelectList", "Invalid use of * in SELECT list in the SQL expression.", 400}},
      {ErrIncorrectSqlFunctionArgumentType, {"IncorrectSqlFunctionArgumentType", "Incorrect type of arguments in function call in the SQL expression.", 400}},
      {ErrValueParseFailure, {"ValueParseFailure", "Time stamp parse failure in the SQL expression.", 400}},
      {ErrEvaluatorInvalidArguments, {"EvaluatorInvalidArguments", "Incorrect number of arguments in the function call in the SQL expression.", 400}},
      {ErrIntegerOverflow, {"IntegerOverflow", "Int overflow or underflow in the SQL expression.", 400}},
      {ErrLikeInvalidInputs, {"LikeInvalidInputs", "Invalid argument given to the LIKE clause in the SQL expression.", 400}},
      {ErrCastFailed, {"CastFailed", "Attempt to convert from one data type to another using CAST failed in the SQL expression.", 400}},
      {ErrInvalidCast, {"InvalidCast", "Attempt to convert from one data type to another using CAST failed in the SQL expression.", 400}},
      {ErrEvaluatorInvalidTimestampFormatPattern, {"EvaluatorInvalidTimestampFormatPattern", "Time stamp format pattern requires additional fields in the SQL expression.", 400}},
      {ErrEvaluatorInvalidTimestampFormatPatternSymbolForParsing, {"EvaluatorInvalidTimestampFormatPatternSymbolForParsing", "Time stamp format pattern contains a valid format symbol that cannot be applied to time stamp parsing in the SQL expression.", 400}},
      {ErrEvaluatorTimestampFormatPatternDuplicateFields, {"EvaluatorTimestampFormatPatternDuplicateFields", "Time stamp format pattern contains multiple format specifiers representing the time stamp field in the SQL expression.", 400}},
      {ErrEvaluatorUnterminatedTimestampFormatPatternToken, {"EvaluatorUnterminatedTimestampFormatPatternToken", "Time stamp format pattern contains unterminated token in the SQL expression.", 400}},
      {ErrEvaluatorInvalidTimestampFormatPatternToken, {"EvaluatorInvalidTimestampFormatPatternToken", "Time stamp format pattern contains an invalid token in the SQL expression.", 400}},
      {ErrEvaluatorInvalidTimestampFormatPatternTokenAlt, {"EvaluatorInvalidTimestampFormatPatternToken", "Time stamp format pattern contains an invalid token in the SQL expression.", 400}},
      {ErrEvaluatorInvalidTimestampFormatPatternSymbol, {"EvaluatorInvalidTimestampFormatPatternSymbol", "Time stamp format pattern contains an invalid symbol in the SQL expression.", 400}},
      {ErrEvaluatorBindingDoesNotExist, {"ErrEvaluatorBindingDoesNotExist", "A column name or a path provided does not exist in the SQL expression", 400}},
      {ErrMissingHeaders, {"MissingHeaders", "Some headers in the query are missing from the file. Check the file and try again.", 400}},
      {ErrInvalidColumnIndex, {"InvalidColumnIndex", "The column index is invalid. Please check the service documentation and try again.", 400}},
      {ErrAdminNotificationTargetsTestFailed, {"XVorereroAdminNotificationTargetsTestFailed", "Configuration update failed due an unsuccessful attempt to connect to one or more notification servers", 400}},
      {ErrAdminProfilerNotEnabled, {"XVorereroAdminProfilerNotEnabled", "Unable to perform the requested operation because profiling is not enabled", 400}},
      {ErrInvalidDecompressedSize, {"XVorereroInvalidDecompressedSize", "The data provided is unfit for decompression", 400}},
      {ErrAddUserInvalidArgument, {"XVorereroInvalidIAMCredentials", "User is not allowed to be same as admin access key", 409}},
      {ErrVirtualBucketRegionConflict, {"XVorereroVirtualBucketRegionConflict", "The virtual bucket is not allowed to reference the same virtual region two times in a row.", 400}},
      {ErrDefaultKMSProviderNotFound, {"XVorereroDefaultKMSProviderNotFound", "A default KMS provider was not found.", 404}},
      {ErrDefaultKMSActiveKeyNotFound, {"XVorereroDefaultKMSActiveKeyNotFound", "The default KMS provider has no active key.", 404}},
  };
  // ErrHealAlreadyRunning and ErrHealOverlappingPaths have empty descriptions, so a plain lookup
  // of them yields a code word and a status without text. ErrAdminConfigTooLarge and
  // ErrObjectTampered have no row here, because their text is not a literal; newAPIErrorTable adds
  // them. ErrNone has no row either, and the reverse lookup counts on that. The list is built on
  // the first call, once even if several threads arrive together, and is const from then on, so
  // the reference can be held for the rest of the run.
  return rows;
}

// Start-up's additions, and its replacement of row 75.
const std::vector<std::pair<APIErrorCode, APIError>>& extensionRows() {
  // ErrBucketAlreadyExists is the one code that baseRows has as well: the word and the 409 are the
  // same, while the description here drops the sentences on the shared namespace and on choosing
  // another name. The other codes have no row until extendAPIError runs. Until then
  // ErrUpstreamTimeout, for example, is answered with 500 InternalError instead of 504
  // VorereroTimeout. The 502 and 504 rows let a client tell trouble with an upstream server from a
  // failure of this one.
  static const std::vector<std::pair<APIErrorCode, APIError>> rows = {
      {ErrUpstreamInternalError, {"InternalError", "We encountered an internal error, please try again.", 500}},
      {ErrBadUpstream, {"BadVorerero", "Invalid response received from an upstream storage server.", 502}},
      {ErrUpstreamTimeout, {"VorereroTimeout", "Response from upstream storage server timed out.", 504}},
      {ErrUpstreamConnect, {"VorereroConnect", "Unable to connect to one or more upstream storage servers.", 502}},
      {ErrInvalidSHA256Digest, {"ErrInvalidSHA256Digest", "The X-Amz-Content-Sha256 you specified is not valid.", 400}},
      {ErrNoBackendsConfigured, {"VorereroNoBackendsConfigured", "This operation requires a backend to be configured.", 400}},
      {ErrInvalidBackendID, {"ErrInvalidBackendID", "The backend ID you specified is not valid.", 400}},
      {ErrNoSuchBucketConfigs, {"ErrNoSuchBucketConfigs", "One or more specified bucket configs do not exist", 400}},
      {ErrSecondLevelDomainForbidden, {"SecondLevelDomainForbidden", "The requested bucket does not exist in the selected region", 403}},
      {ErrMissingDefaultRegion, {"ErrMissingDefaultRegion", "The default region is missing.", 400}},
      {ErrInternationalUserIDNotRegisteredByRealName, {"InternationalUserIDNotRegisteredByRealName", "Alibaba error: \"The international user identity is not real-name registered\"", 403}},
      {ErrCreateBucketClosed, {"CreateBucketClosed", "Dream Host error: \"Creation of buckets in this cluster is no longer permitted. See https://help.dreamhost.com/\"", 403}},
      {ErrEncryptionCopyPartUnsupported, {"EncryptionCopyPartUnsupported", "Upload Part (Copy) is not allowed when the destination bucket has gateway encryption enabled.", 400}},
      {ErrEncryptionPart1Missing, {"EncryptionPart1Missing", "Gateway encryption requires that multipart uploads always include a part numbered 1.", 400}},
      {ErrBucketAlreadyExists, {"BucketAlreadyExists", "The requested bucket name is not available.", 409}},
  };
  // ErrUpstreamInternalError repeats the word, text and status of ErrInternalError, so the two
  // look alike to a client while code in the server can still tell them apart. This has an effect
  // on the reverse lookup: the word InternalError leads to ErrInternalError in a base table, but
  // has two rows in an extended one and then gives ErrUnrecognized.
  return rows;
}

}  // namespace

// Builds a new table at each call and returns it by value, so a caller can extend or alter its own
// without touching the one behind apiErrorTable. The rows of extensionRows are left out: a table
// from here answers ErrBadUpstream with 500 InternalError until extendAPIError(table) has run on
// it, and with 502 BadVorerero afterwards.
errorCodeMap newAPIErrorTable() {
  errorCodeMap table;
  // The base rows go in before anything else, so that a row set later for the same code can take
  // over, as the one for ErrBucketAlreadyExists does on extension.
  for (const auto& [code, row] : baseRows()) table.Set(code, row);
  // The description names the limit, so it is formatted from maxConfigJSONSize and not kept as a
  // literal: 256 * 1024 + 128 = 262272, which gives "the allowed maximum of 262272 bytes". In this
  // code the constant feeds the text and nothing else. The check that refuses a body has to use
  // the same number, or the message would name a limit that is not the one applied.
  table.Set(ErrAdminConfigTooLarge,
            {"VorereroAdminConfigTooLarge",
             fmt::format("Configuration data provided exceeds the allowed maximum of {} bytes", maxConfigJSONSize),
             400});
  // A tampered object is a failure; a success status such as 206 would let
  // clients take the truncated reply for good data.
  table.Set(ErrObjectTampered, {"VorereroObjectTampered", errObjectTampered.Message(), 500});
  // The text for ErrObjectTampered is read from errObjectTampered once, while the table is built,
  // so the reply and the error itself read alike. Without their two Set calls both codes would
  // fall back to InternalError. An oversized configuration would then be reported as 500 instead
  // of 400, and a tampered object, though still a 500, would come with the advice to try again.
  return table;
}

// Gives a complete answer for any code, in up to three steps. ErrNoSuchKey finds its own row and
// gives 404. A code without a row, ErrNone included, gets the row of ErrInternalError, and a table
// that lacks even that gives the built-in values. A forgotten row therefore shows up as a 500 at
// the client and not as an error at the caller, so a new enumerator needs its row in the same
// change. The result is a copy: a caller may fill in the description without changing the table.
APIError errorCodeMap::ToAPIErr(APIErrorCode code) const {
  // find adds nothing for an unknown code, so a lookup leaves the table as it is and can be made
  // through a const reference.
  if (auto it = rows_.find(code); it != rows_.end()) return it->second;
  // Taken from the table and not written out, so that a table with its own ErrInternalError row
  // uses that wording for unknown codes too. When code is ErrInternalError itself and has no row,
  // this search fails a second time and the line below answers.
  if (auto it = rows_.find(ErrInternalError); it != rows_.end()) return it->second;
  // Reached only when the table has no ErrInternalError row, for example when nothing has been set
  // in it; a table from newAPIErrorTable has one. The values repeat the row in baseRows, so a
  // change to that row's word, text or status belongs here as well, or the reply would depend on
  // which step gave it.
  return {"InternalError", "We encountered an internal error, please try again.", 500};
}

// The one table shared by the functions that take no table argument. The reference is not const
// because extendAPIError writes through it. Whoever holds it sees later changes too, whereas an
// APIError already fetched by getAPIError stays as it was.
errorCodeMap& apiErrorTable() {
  // Built on the first call and not at program start, so even a caller that runs before main finds
  // the base rows in place. The language makes one thread run the initialiser while others wait,
  // but that covers the building alone. Writes made afterwards take no lock here, so
  // extendAPIError belongs in start-up, before other threads begin to look codes up.
  static errorCodeMap table = newAPIErrorTable();
  return table;
}

// Reads the shared table as it stands at that moment, so the same code can give different answers
// over time: ErrNoBackendsConfigured gives 500 InternalError before extendAPIError() and 400
// VorereroNoBackendsConfigured after it. The first call also builds the table if nothing else has
// done so.
APIError getAPIError(APIErrorCode code) { return apiErrorTable().ToAPIErr(code); }

// Changes the answers for the whole process. It may be the first use of the shared table:
// apiErrorTable() fills in the base rows before it returns, so the extension rows still come
// second.
void extendAPIError() { extendAPIError(apiErrorTable()); }

// Works on the table it is given, so one from newAPIErrorTable can be examined with and without
// the extra rows while the shared table stays untouched. The table should hold its base rows
// already. On an empty one, codes such as ErrNoSuchKey would still have no row afterwards, and
// ToAPIErr would answer them with its built-in values, as ErrInternalError is not among the
// extension rows.
void extendAPIError(errorCodeMap& table) {
  // Has to follow the base rows: ErrBucketAlreadyExists is set by both lists, and the shorter
  // description is the one meant to remain. The order inside this list makes no difference, as no
  // code appears in it twice.
  for (const auto& [code, row] : extensionRows()) table.Set(code, row);
}

// Asks the shared table, so this answer depends on start-up as well: BadVorerero gives ErrNone
// before extendAPIError() has run and ErrBadUpstream afterwards.
APIErrorCode APIErrorCodeForCodeWord(std::string_view word) { return APIErrorCodeForCodeWord(apiErrorTable(), word); }

// Searches row by row, because the table is keyed by code and not by word. There are three
// outcomes: ErrNone when no row has the word, the row's code when exactly one has it, and
// ErrUnrecognized when two or more do. NoSuchKey gives ErrNoSuchKey. AccessDenied, which
// ErrAccessDenied and ErrExpiredPresignRequest share with others, gives ErrUnrecognized. A caller
// has to deal with ErrNone before passing the result to getAPIError, which would report it as an
// internal error.
APIErrorCode APIErrorCodeForCodeWord(const errorCodeMap& table, std::string_view word) {
  // ErrNone doubles as the mark for no match so far, which works because neither row list nor
  // newAPIErrorTable sets a row for it. If it had one, a match on that row would look like no
  // match at all, and a second row with the same word would go unnoticed.
  APIErrorCode found = ErrNone;
  // A first match does not end the loop, since only the remaining rows show whether the word is
  // unique. For the same reason the result does not depend on the order in which Rows() yields
  // them.
  for (const auto& [code, row] : table.Rows()) {
    // The comparison is exact, including case: nosuchkey matches nothing, and neither does
    // InvalidAccessKeyID, because the row's word ends in Id. What counts is the word in the row
    // and not the enumerator's name, though a few words do begin with Err, such as
    // ErrInvalidBackendID.
    if (row.Code != word) continue;
    // Two rows clash even when their text and status agree, as with
    // ErrEvaluatorInvalidTimestampFormatPatternToken and its Alt counterpart, which differ in the
    // code alone. ErrUnrecognized also has a row of its own, so looking up that row's word,
    // VorereroUnrecogized, gives the same result as a clash, and a caller cannot tell the two
    // cases apart from the return value.
    if (found != ErrNone) return ErrUnrecognized;
    found = code;
  }
  // At most one row has matched by now. If one has, ToAPIErr on the same table turns the code back
  // into a row with the very word that was asked for; a clash or an unknown word has no such way
  // back.
  return found;
}

}  // namespace vorerero::cmd
