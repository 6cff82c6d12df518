/*
 * Maps the service's numeric error codes to an HTTP status, a code word and a message, all held in
 * one constant map. LookupErrorCode hands out a copy of a row, and CodeError goes through it to
 * build an Error from the message alone. The status and code word do not travel with that Error,
 * so a caller that needs them has to keep the code.
 */
#include "pkg/edp/error_code.h"

#include <map>

namespace vorerero::edp {

namespace {

// Built on the first call, which the language makes thread-safe, and so usable from other static
// initialisers. Keys must be unique: of two rows with the same key only one would be kept, without
// a diagnostic. The numbers have gaps, such as 18 to 20 and 24, for which the lookup finds
// nothing.
const std::map<ErrorCode, ErrorDescriptor>& table() {
  static const std::map<ErrorCode, ErrorDescriptor> t{
      {0, {200, "No error", "No error"}},
      {1, {400, "EmptyMetadataFilterLabel", "a metadata filter has empty labbel and empty values"}},
      {2, {400, "EmptyFileFilter", "a file filter has only empty fields"}},
      {3, {400, "EmptyCondition", "a condition has no filters"}},
      {4, {400, "EmptyActions", "the policy does not define any actions"}},
      {5, {400, "MissingUpdatedDate", "for update the date of the changes is required"}},
      {6, {400, "MalformedPolicyDocument", "'PolicyDocument' Could not unmarshal json document"}},
      {7, {400, "InvalidParameter", "invalid policy id"}},
      {8, {500, "ServiceFailure", "database failure while creating the policy"}},
      {9, {500, "ServiceFailure", "database failure while reading the policy"}},
      {10, {500, "ServiceFailure", "database failure while updating the policy"}},
      {11, {500, "ServiceFailure", "database failure while listing policies"}},
      {12, {500, "ServiceFailure", "database failure while deleting the policy"}},
      {13, {404, "NoSuchPolicy", "The request was rejected because it referenced a policy that does not exist"}},
      {14, {400, "PolicyAlreadyExists", "'CreatePolicy' The provided policy is copy of an allready existing one."}},
      {15, {400, "EntityAlreadyExists", "'UpdatePolicy' The proposed update conflicts with a policy already exists."}},
      {16, {400, "InvalidParameterValue", "Invalid continuation marker"}},
      // Rows of the request-body failures, so that a client's fault is a 400.
      {17, {400, "MalformedPolicyRequest", "the request body could not be decoded"}},
      {21, {400, "MalformedListPoliciesRequest", "the request body could not be decoded"}},
      {22, {400, "MissingRequestBody", "the request has no declared body"}},
      {23, {400, "IncompleteBody", "the request body is incomplete"}},
      {25, {503, "ServiceNotAvailabe", "event driven policies service is not active"}},
      {26, {500, "InternalServerError", "failure due to internal error"}},
      {27, {500, "ServiceFailure", "The request processing has failed because of an unknown error"}},
      {28, {400, "InvalidParameter", "policy update date is missing"}},
  };
  return t;
}

}  // namespace

std::optional<ErrorDescriptor> LookupErrorCode(ErrorCode c) {
  auto it = table().find(c);
  if (it == table().end()) return std::nullopt;
  return it->second;
}

Error CodeError(ErrorCode c) {
  // Code 0 has a row too, so it yields an Error reading "No error" and not the absence of one.
  auto row = LookupErrorCode(c);
  return errors::New(row ? row->Message : "unknown error");
}

}  // namespace vorerero::edp
