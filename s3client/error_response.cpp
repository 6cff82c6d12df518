/*
 * Turns failed S3 replies and refused arguments into ErrorResponse values that can travel as the
 * general Error type. httpRespToErrorResponse takes the fields from an XML body where it can, else
 * makes them from the HTTP status, and then lets reply headers fill the gaps in request id, host
 * id and region. Conversion to Error wraps a copy in a carrier type private to this code, which
 * AsErrorResponse and ToErrorResponse search for later. The only shared state is a constant table
 * of messages, which supplies the text for records that have a Code but no Message.
 */
#include "s3client/error_response.h"

#include <fmt/format.h>

#include <unordered_map>

#include "s3client/xml_decoder.h"

namespace s3client {

namespace {

// Carries an ErrorResponse as an Error.
struct errorResponseRecord {
  ErrorResponse resp;
  // Computed on each call from the stored record, so a record without its own Message still reads
  // as the table text or the code.
  std::string Message() const { return resp.Error(); }
};

// The table is a function-local static, so it is built on first use and that step is thread-safe.
// Keys and values are views of string literals, which live as long as the program; a view of a
// temporary string here would dangle. Keep each code unique and each text non-empty, because
// Error() takes an empty text to mean that the code is absent.
const std::unordered_map<std::string_view, std::string_view>& s3ErrorMessages() {
  static const std::unordered_map<std::string_view, std::string_view> table = {
      {"AccessDenied", "Access Denied."},
      {"BadDigest", "The Content-Md5 you specified did not match what we received."},
      {"EntityTooSmall", "Your proposed upload is smaller than the minimum allowed object size."},
      {"EntityTooLarge", "Your proposed upload exceeds the maximum allowed object size."},
      {"IncompleteBody", "You did not provide the number of bytes specified by the Content-Length HTTP header."},
      {"InternalError", "We encountered an internal error, please try again."},
      {"InvalidAccessKeyId", "The access key ID you provided does not exist in our records."},
      {"InvalidBucketName", "The specified bucket is not valid."},
      {"InvalidDigest", "The Content-Md5 you specified is not valid."},
      {"InvalidRange", "The requested range is not satisfiable"},
      {"MalformedXML", "The XML you provided was not well-formed or did not validate against our published schema."},
      {"MissingContentLength", "You must provide the Content-Length HTTP header."},
      {"MissingContentMD5", "Missing required header for this request: Content-Md5."},
      {"MissingRequestBodyError", "Request body is empty."},
      {"NoSuchBucket", "The specified bucket does not exist."},
      {"NoSuchBucketPolicy", "The bucket policy does not exist"},
      {"NoSuchKey", "The specified key does not exist."},
      {"NoSuchUpload",
       "The specified multipart upload does not exist. The upload ID may be invalid, or the upload may have been "
       "aborted or completed."},
      {"NotImplemented", "A header you provided implies functionality that is not implemented"},
      {"PreconditionFailed", "At least one of the pre-conditions you specified did not hold"},
      {"RequestTimeTooSkewed", "The difference between the request time and the server's time is too large."},
      {"SignatureDoesNotMatch",
       "The request signature we calculated does not match the signature you provided. Check your key and signing "
       "method."},
      {"MethodNotAllowed", "The specified method is not allowed against this resource."},
      {"InvalidPart", "One or more of the specified parts could not be found."},
      {"InvalidPartOrder",
       "The list of parts was not in ascending order. The parts list must be specified in order by part number."},
      {"InvalidObjectState", "The operation is not valid for the current state of the object."},
      {"AuthorizationHeaderMalformed", "The authorization header is malformed; the region is wrong."},
      {"MalformedPOSTRequest", "The body of your POST request is not well-formed multipart/form-data."},
      {"BucketNotEmpty", "The bucket you tried to delete is not empty"},
      {"AllAccessDisabled", "All access to this bucket has been disabled."},
      {"MalformedPolicy", "Policy has invalid resource."},
      {"MissingFields", "Missing fields in request."},
      {"AuthorizationQueryParametersError",
       "Error parsing the X-Amz-Credential parameter; the Credential is mal-formed; expecting "
       "\"<YOUR-AKID>/YYYYMMDD/REGION/SERVICE/aws4_request\"."},
      {"MalformedDate", "Invalid date format header, expected to be in ISO8601, RFC1123 or RFC1123Z time format."},
      {"BucketAlreadyOwnedByYou", "Your previous request to create the named bucket succeeded and you already own it."},
      {"InvalidDuration", "Duration provided in the request is invalid."},
      {"XAmzContentSHA256Mismatch", "The provided 'x-amz-content-sha256' header does not match what was computed."},
  };
  return table;
}

}  // namespace

// The returned view points at a literal, not at the argument, so it may outlive code. The lookup
// is exact and case-sensitive: "NoSuchKey" is found, "nosuchkey" gives an empty view.
std::string_view S3ErrorMessage(std::string_view code) {
  const auto& t = s3ErrorMessages();
  auto it = t.find(code);
  return it == t.end() ? std::string_view() : it->second;
}

// The record's own Message wins over the table, so a provider's wording or a text with sizes in it
// is not replaced by the generic one. A code outside the table, such as "Weird", gives "Error
// response code Weird."; the result is never empty, even for a default record.
std::string ErrorResponse::Error() const {
  if (!Message.empty()) return Message;
  std::string_view m = S3ErrorMessage(Code);
  if (!m.empty()) return std::string(m);
  return fmt::format("Error response code {}.", Code);
}

// The Error holds a copy, so later changes to this record don't show in it.
ErrorResponse::operator vorerero::Error() const { return errorResponseRecord{*this}; }

// The search is by the carrier's type, not by message text, so errors made any other way give
// nullptr even if they read the same.
const ErrorResponse* AsErrorResponse(const vorerero::Error& err) {
  const auto* rec = vorerero::errors::As<errorResponseRecord>(err);
  return rec ? &rec->resp : nullptr;
}

// Returns a copy that doesn't depend on err. A foreign error and a default record look alike here;
// callers that must tell them apart need AsErrorResponse and its nullptr.
ErrorResponse ToErrorResponse(const vorerero::Error& err) {
  const ErrorResponse* r = AsErrorResponse(err);
  return r ? *r : ErrorResponse{};
}

// No reply stands behind this record, so its request id is a constant and its 400 was not sent by
// a server.
ErrorResponse errInvalidArgument(std::string message) {
  return ErrorResponse{
      .Code = "InvalidArgument", .Message = std::move(message), .RequestID = "dezod", .StatusCode = 400};
}

// Message is set here, so Error() shows both sizes instead of the table's general text for the
// same code. Sizes 10 and 5 give "upload size ‘10’ exceeds the maximum allowed object size ‘5’".
ErrorResponse errEntityTooLarge(int64_t totalSize, int64_t maxSize, std::string bucket, std::string object) {
  return ErrorResponse{
      .Code = "EntityTooLarge",
      .Message = fmt::format(
          "Your proposed upload size \u2018{}\u2019 exceeds the maximum allowed object size \u2018{}\u2019 for single "
          "PUT operation.",
          totalSize, maxSize),
      .BucketName = std::move(bucket),
      .Key = std::move(object),
      .StatusCode = 400};
}

// The limit in the text is fixed at 0B, so the wording fits only a negative totalSize.
ErrorResponse errEntityTooSmall(int64_t totalSize, std::string bucket, std::string object) {
  return ErrorResponse{
      .Code = "EntityTooSmall",
      .Message = fmt::format(
          "Your proposed upload size \u2018{}\u2019 is below the minimum allowed object size \u20180B\u2019 for single "
          "PUT operation.",
          totalSize),
      .BucketName = std::move(bucket),
      .Key = std::move(object),
      .StatusCode = 400};
}

// Serves a mismatch in either direction, too few bytes or too many. FGetObject passes the bytes
// already on disk plus those just copied: 1000 + 500 against a size of 2000 reads "Data read
// ‘1500’ is not equal to the size ‘2000’".
ErrorResponse errUnexpectedEOF(int64_t totalRead, int64_t totalSize, std::string bucket, std::string object) {
  return ErrorResponse{
      .Code = "UnexpectedEOF",
      .Message = fmt::format("Data read \u2018{}\u2019 is not equal to the size \u2018{}\u2019 of the input Reader.",
                             totalRead, totalSize),
      .BucketName = std::move(bucket),
      .Key = std::move(object),
      .StatusCode = 400};
}

ErrorResponse httpRespToErrorResponse(http::Response* resp, std::string_view bucket, std::string_view object) {
  if (resp == nullptr) return errInvalidArgument("Response is empty.");
  // Server and status are taken before the body is looked at, as an error document may lack the
  // first and is not asked for the second.
  ErrorResponse r{.Server = http::HeaderGet(resp->Headers, "Server"), .StatusCode = resp->StatusCode};

  // A body past the bound is cut short; it then fails to decode and the
  // reply is made from the status, as for any other non-XML body.
  vorerero::io::LimitReader limited(*resp->Body, kMaxErrorBody);
  auto body = readBounded(limited, kMaxErrorBody);
  pugi::xml_document doc;
  // Three things must hold, in this order: the body was read, it decoded without error (xmlDecode
  // returns an Error, so false is success), and its root is "Error". Well-formed XML with another
  // root, such as "<Other>", is handled like HTML.
  bool decoded = body && !xmlDecode(*body, doc) && std::string_view(doc.document_element().name()) == "Error";
  if (decoded) {
    pugi::xml_node e = doc.document_element();
    r.Code = childText(e, "Code");
    r.Message = childText(e, "Message");
    // Bucket and key come from the document alone on this path; the arguments don't stand in for
    // missing elements.
    r.BucketName = childText(e, "BucketName");
    r.Key = childText(e, "Key");
    r.RequestID = childText(e, "RequestId");
    r.HostID = childText(e, "HostId");
    r.Region = childText(e, "Region");
    // The header's value stays unless the document names a server itself.
    if (std::string server = childText(e, "Server"); !server.empty()) r.Server = server;
  } else {
    const int status = resp->StatusCode;
    // Assigning a new record drops whatever was set above, including the Server header, so the
    // status has to be set again.
    r = ErrorResponse{.BucketName = std::string(bucket), .StatusCode = status};
    switch (status) {
      case 403:
        r.Code = "AccessDenied";
        r.Message = "Access Denied.";
        r.Key = std::string(object);
        break;
      case 404:
        // A 404 without a document doesn't say what is missing; the request does. With an object
        // name it is the key, without one the bucket.
        if (!object.empty()) {
          r.Code = "NoSuchKey";
          r.Message = "The specified key does not exist.";
          r.Key = std::string(object);
        } else {
          r.Code = "NoSuchBucket";
          r.Message = "The specified bucket does not exist.";
        }
        break;
      case 409:
        r.Code = "Conflict";
        r.Message = "Bucket not empty.";
        break;
      case 412:
        r.Code = "PreconditionFailed";
        r.Message = std::string(S3ErrorMessage("PreconditionFailed"));
        r.Key = std::string(object);
        break;
      default: {
        // Used for both Code and Message, for instance "500 Internal Server Error". With no status
        // line the text is built from the number, so Code is not left empty.
        std::string text = resp->Status.empty() ? fmt::format("{} {}", status, http::StatusText(status)) : resp->Status;
        r.Code = text;
        r.Message = text;
      }
    }
  }
  // From here on both paths meet. Headers only fill empty fields, so a value from the document
  // takes precedence.
  if (r.RequestID.empty()) r.RequestID = http::HeaderGet(resp->Headers, "X-Amz-Request-Id");
  if (r.HostID.empty()) r.HostID = http::HeaderGet(resp->Headers, "X-Amz-Id-2");
  if (r.Region.empty()) r.Region = http::HeaderGet(resp->Headers, "X-Amz-Bucket-Region");
  // Must follow the Region fallback above: a document may carry the code InvalidRegion while only
  // the header names the region. The document's own message is then replaced.
  if (r.Code == "InvalidRegion" && !r.Region.empty()) {
    r.Message = fmt::format("Region does not match, expecting region \u2018{}\u2019.", r.Region);
  }
  return r;
}

}  // namespace s3client
