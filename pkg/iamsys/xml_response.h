// The XML replies of the IAM query protocol (API version 2010-05-08): a
// response element named after the operation holding its result element
// and "ResponseMetadata>RequestId"; ErrorResponse for a failing code.
#pragma once

#include <string>

#include "pkg/iamsys/errors.h"
#include "pkg/iamsys/outputs.h"
#include "pkg/iamsys/policy_operations.h"

namespace vorerero::iamsys {

inline constexpr std::string_view kIAMXMLNamespace = "https://iam.amazonaws.com/doc/2010-05-08/";

// One response: the operation's name, its result element's content (empty
// for the operations without a result) and the request id.
struct Response {
  std::string Operation;
  std::string Result;  // the inner XML of <OperationResult>
  bool HasResult = false;
  std::string RequestID;
  // The document, with the XML declaration.
  std::string Encode() const;
};

// "2021-03-07T14:03:05Z"; the zero time is year 1's first second.
std::string DateText(TimePoint t);

Response NewCreateUserResponse(const CreateUserOutput& out, const std::string& requestID);
Response NewGetUserResponse(const GetUserOutput& out, const std::string& requestID);
Response NewListUsersResponse(const ListUsersOutput& out, const std::string& requestID);
Response NewCreateGroupResponse(const CreateGroupOutput& out, const std::string& requestID);
Response NewListGroupsResponse(const ListGroupsOutput& out, const std::string& requestID);
Response NewListGroupsForUserResponse(const ListGroupsForUserOutput& out, const std::string& requestID);
Response NewCreateAccessKeyResponse(const CreateAccessKeyOutput& out, const std::string& requestID);
Response NewListAccessKeysResponse(const ListAccessKeysOutput& out, const std::string& requestID);
Response NewCreateLoginProfileResponse(const LoginProfileOutput& out, const std::string& requestID);
Response NewGetLoginProfileResponse(const LoginProfileOutput& out, const std::string& requestID);
Response NewCreatePolicyResponse(const CreatePolicyOutput& out, const std::string& requestID);
Response NewGetPolicyResponse(const GetPolicyOutput& out, const std::string& requestID);
Response NewListPoliciesResponse(const ListPoliciesOutput& out, const std::string& requestID);

// The responses the IAM query API builds from the output's Result.
Response GetGroupResponse(const GetGroupOutput& out, const std::string& requestID);
Response GetUserPolicyResponse(const GetUserPolicyOutput& out, const std::string& requestID);
Response GetGroupPolicyResponse(const GetGroupPolicyOutput& out, const std::string& requestID);
Response ListEmbeddedPoliciesResponse(const std::string& operation, const ListEmbeddedPoliciesOutput& out,
                                      const std::string& requestID);
Response PolicyVersionResponse(const std::string& operation, const PolicyVersionOutput& out,
                               const std::string& requestID);
Response ListPolicyVersionsResponse(const ListPolicyVersionsOutput& out, const std::string& requestID);
Response ListAttachedPoliciesResponse(const std::string& operation, const ListAttachedPoliciesOutput& out,
                                      const std::string& requestID);
Response ListEntitiesForPolicyResponse(const ListEntitiesForPolicyOutput& out, const std::string& requestID);
// The operations without a result element.
Response EmptyResponse(const std::string& operation, const std::string& requestID);

// ErrorResponse with the code's word and message; RequestId left out when
// empty.
std::string ErrorResponse(APIErrorCode c, const std::string& requestID);

}  // namespace vorerero::iamsys
