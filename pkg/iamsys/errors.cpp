/*
 * Maps numeric API error codes to the HTTP status, short code and message that clients receive,
 * and maps error objects back to codes. One constant table holds the texts, and GetDescriptor is
 * the bounds-checked way into it for the other functions here. CodeText and CodeMessageError turn
 * a row into text or into an Error, while ServiceError prefers the detailed error it carries and
 * uses the row only when it has none. CodeOf goes the other way, and it can recover a specific
 * code only from a ServiceError. An empty Error stands for success in both directions.
 */
#include "pkg/iamsys/errors.h"

#include <fmt/format.h>

#include <array>

namespace vorerero::iamsys {

// Built from text alone, without a numeric code, and its message has no row in the table. Passing
// it through CodeOf therefore gives the general service failure code and not one of its own, so
// code that must treat a missing bucket policy specially has to recognise this error before
// converting it.
const Error ErrNoBucketPolicy = errors::New("The specified bucket does not have a bucket policy.");

namespace {

// Indexed by code; written character for character as clients see them.
constexpr std::array<ErrorDescriptor, 182> kDescriptors = {{
    {200, "No error", "No error"},                                                                          // 0
    {404, "ValidationError", "API version requested is not supported"},                                     // 1
    {404, "NoSuchEntity", "The request was rejected because it referenced an entity that does not exist"},  // 2
    {409, "EntityAlreadyExists",
     "The request was rejected because it attempted to create a resource that already exists."},  // 3
    {409, "LimitExceeded",
     "The request was rejected because it attempted to create resources beyond the current limits."},  // 4
    {500, "ServiceFailure", "The request processing has failed because of an unknown error"},          // 5
    {400, "ValidationError", "The input fails to satisfy the constraints specified by the  service"},  // 6
    {409, "DeleteConflict", "Attempted to delete a resource that has attached subordinate entities"},  // 7
    {409, "LimitExceeded",
     "The number of access keys per user is limited to two, delete one before attempting to create a new "
     "one"},                                                                                                      // 8
    {400, "MissingParameter", "The UserName parameter is missing"},                                               // 9
    {400, "MissingParameter", "The AccessKeyId parameter is missing"},                                            // 10
    {400, "ValidationError", "AccessKeyId is too short"},                                                         // 11
    {400, "ValidationError", "AccessKeyId is too long"},                                                          // 12
    {400, "ValidationError", "The provided user name is too short"},                                              // 13
    {400, "ValidationError", "Missing group name parameter"},                                                     // 14
    {400, "ValidationError", "The provided user name is too long"},                                               // 15
    {400, "ValidationError", "The provided group name is too long"},                                              // 16
    {409, "DeleteConflict", "The provided group has users added. Please remove them before deleting the group"},  // 17
    {400, "ValidationError",
     "The provided group name contains forbidden characters, allowed characters are: 'A'...'Z', 'a'...'z', "
     "'0'...'9', '_', '+', '=', ',', '.', '@' and '-'"},  // 18
    {400, "ValidationError",
     "The provided user name contains forbidden characters, allowed characters are: 'A'...'Z', 'a'...'z', "
     "'0'...'9', '_', '+', '=', ',', '.', '@' and '-'"},  // 19
    {409, "DeleteConflict",
     "The provided user belongs to one or more groups. Remove the user from these groups before deleting the "
     "user."},                                                                                   // 20
    {404, "NoSuchEntity", "The user does not exist"},                                            // 21
    {404, "NoSuchEntity", "The group does not exist"},                                           // 22
    {409, "EntityAlreadyExists", "The user already exists"},                                     // 23
    {409, "EntityAlreadyExists", "The group already exists"},                                    // 24
    {409, "DeleteConflict", "The user  has attached subordinate entities: access keys"},         // 25
    {409, "DeleteConflict", "trying to delete a user with inline policies"},                     // 26
    {400, "ValidationError", "Access key is not associated with the provided user name"},        // 27
    {400, "ValidationError", "No access keys associated with user"},                             // 28
    {400, "AccessDeniedException", "All user access keys are inactive"},                         // 29
    {400, "AccessDeniedException", "The user access key is inactive"},                           // 30
    {400, "ValidationError", "Invalid old password"},                                            // 31
    {400, "InvalidClientTokenId", "The Access key ID provided does not exist in our records."},  // 32
    {400, "InvalidParameterValue", "Invalid Marker parameter"},                                  // 33
    {400, "InvalidParameterValue", "marker argument does not match the entity filter"},          // 34
    {400, "InvalidParameterValue", "Invalid MaxItems argument"},                                 // 35
    {400, "MissingParameter", "The required parameter 'PolicyName' is empty"},                   // 36
    {400, "ValidationError", "'PolicyName' violates the  maximum length constraint of 128."},    // 37
    {400, "ValidationError",
     "'PolicyName' : invalid characters is provided string: Valid pattern is  '[\\w+=,.@-]+'"},     // 38
    {400, "MissingParameter", "Missing or empty 'PolicyDocument'"},                                 // 39
    {400, "ValidationError", "'PolicyDocument' violates the maximum length constraint of 131072"},  // 40
    {400, "ValidationError",
     "'PolicyDocument' does not match the pattern '[\\u0009\\u000A\\u000D\\u0020-\\u00FF]+'"},         // 41
    {400, "MissingParameter", "'Path' argument is empty or is missing"},                               // 42
    {400, "ValidationError", "'Path' violates the  maximum length constraint of 512."},                // 43
    {400, "ValidationError", "'Path' is syntactically incorrect ."},                                   // 44
    {400, "MalformedPolicyDocument", "'PolicyDocument' Could not unmarshal json document"},            // 45
    {400, "EntityAlreadyExists", "'CreatePolicy' Attempted to create a policy that already exists."},  // 46
    {400, "InvalidParameterValue", "'MaxItems' parameter must be between 1 and 1000."},                // 47
    {400, "LimitExceeded",
     "The sum size of all inline policies would exceed the maximum allowed limit for user policies"},  // 48
    {400, "LimitExceeded",
     "The sum size of all inline policies would exceed the maximum allowed limit for group policies"},   // 49
    {404, "NoSuchEntity", "the the referenced user policy does not exist"},                              // 50
    {404, "NoSuchEntity", "the the referenced group policy does not exist"},                             // 51
    {400, "ValidationError", "The required UserArn is missing."},                                        // 52
    {400, "ValidationError", "The UserArn parameter is shorter than the allowed minimum."},              // 53
    {400, "ValidationError", "The UserArn parameter is larger than the allowed maximum."},               // 54
    {400, "ValidationError", "The UserName part of UserArn is missing"},                                 // 55
    {400, "ValidationError", "The prefix of the UserArn is invalid"},                                    // 56
    {400, "ValidationError", "The required GroupArn is missing."},                                       // 57
    {400, "ValidationError", "The GroupArn parameter is shorter than the allowed minimum."},             // 58
    {400, "ValidationError", "The GroupArn parameter is larger than the allowed maximum."},              // 59
    {400, "ValidationError", "The GroupName part of GroupArn is missing"},                               // 60
    {400, "ValidationError", "The prefix of the GroupArn is invalid"},                                   // 61
    {400, "ValidationError", "The required PolicyArn is missing."},                                      // 62
    {400, "ValidationError", "The PolicyArn parameter is shorter than the allowed minimum."},            // 63
    {400, "ValidationError", "The PolicyArn parameter is larger than the allowed maximum."},             // 64
    {400, "ValidationError", "The PolicyName part of PolicyArn is missing"},                             // 65
    {400, "ValidationError", "The prefix of the PolicyArn is invalid"},                                  // 66
    {400, "ValidationError", "PolicyArn is invalid"},                                                    // 67
    {400, "ValidationError", "Password has invalid password syntax"},                                    // 68
    {400, "ValidationError", "Password is too short"},                                                   // 69
    {400, "ValidationError", "Password is too long"},                                                    // 70
    {400, "ValidationError", "OldPassword has invalid password syntax"},                                 // 71
    {400, "ValidationError", "OldPassword is too short"},                                                // 72
    {400, "ValidationError", "OldPassword is too long"},                                                 // 73
    {400, "ValidationError", "NewPassword has invalid password syntax"},                                 // 74
    {400, "ValidationError", "NewPassword is too short"},                                                // 75
    {400, "ValidationError", "NewPassword is too long"},                                                 // 76
    {400, "ValidationError", "Policy description is too long"},                                          // 77
    {400, "ValidationError", "Invalid user arn"},                                                        // 78
    {400, "ValidationError", "Invalid group arn"},                                                       // 79
    {400, "ValidationError", "Invalid policy arn"},                                                      // 80
    {400, "InvalidParameterValue", "Invalid PolicyUsageFilter parameter"},                               // 81
    {400, "InvalidParameterValue", "Invalid Scope parameter"},                                           // 82
    {400, "InvalidParameterValue", "Invalid policy path"},                                               // 83
    {400, "InvalidQueryParameter", "Failed to parse AddUserToGroup parameters"},                         // 84
    {400, "InvalidQueryParameter", "Failed to parse AttachGroupPolicy parameters"},                      // 85
    {400, "InvalidQueryParameter", "Failed to parse AttachUserPolicy parameters"},                       // 86
    {400, "InvalidQueryParameter", "Failed to parse ChangePassword parameters"},                         // 87
    {400, "InvalidQueryParameter", "Failed to parse CreateAccessKey parameters"},                        // 88
    {400, "InvalidQueryParameter", "Failed to parse CreateGroup parameters"},                            // 89
    {400, "InvalidQueryParameter", "Failed to parse CreateLoginProfile parameters"},                     // 90
    {400, "InvalidQueryParameter", "Failed to parse CreatePolicy parameters"},                           // 91
    {400, "InvalidQueryParameter", "Failed to parse CreateUser parameters"},                             // 92
    {400, "InvalidQueryParameter", "Failed to parse DeleteAccessKey parameters"},                        // 93
    {400, "InvalidQueryParameter", "Failed to parse DeleteGroup parameters"},                            // 94
    {400, "InvalidQueryParameter", "Failed to parse DeleteGroupPolicy parameters"},                      // 95
    {400, "InvalidQueryParameter", "Failed to parse DeletePolicy parameters"},                           // 96
    {400, "InvalidQueryParameter", "Failed to parse DeleteUser parameters"},                             // 97
    {400, "InvalidQueryParameter", "Failed to parse DeleteUserPolicy parameters"},                       // 98
    {400, "InvalidQueryParameter", "Failed to parse DetachGroupPolicy parameters"},                      // 99
    {400, "InvalidQueryParameter", "Failed to parse DetachUserPolicy parameters"},                       // 100
    {400, "InvalidQueryParameter", "Failed to parse GetGroup parameters"},                               // 101
    {400, "InvalidQueryParameter", "Failed to parse GetGroupPolicy parameters"},                         // 102
    {400, "InvalidQueryParameter", "Failed to parse GetPolicy parameters"},                              // 103
    {400, "InvalidQueryParameter", "Failed to parse GetLoginProfile parameters"},                        // 104
    {400, "InvalidQueryParameter", "Failed to parse DeleteLoginProfile parameters"},                     // 105
    {400, "InvalidQueryParameter", "Failed to parse GetUser parameters"},                                // 106
    {400, "InvalidQueryParameter", "Failed to parse GetUserPolicy parameters"},                          // 107
    {400, "InvalidQueryParameter", "Failed to parse ParsingListEntitiesForPolicy parameters"},           // 108
    {400, "InvalidQueryParameter", "Failed to parse ListGroups parameters"},                             // 109
    {400, "InvalidQueryParameter", "Failed to parse ListGroupsForUser parameters"},                      // 110
    {400, "InvalidQueryParameter", "Failed to parse ListPolicies parameters"},                           // 111
    {400, "InvalidQueryParameter", "Failed to parse ListUserPolicies parameters"},                       // 112
    {400, "InvalidQueryParameter", "Failed to parse ListGroupPolicies parameters"},                      // 113
    {400, "InvalidQueryParameter", "Failed to parse ListUsers parameters"},                              // 114
    {400, "InvalidQueryParameter", "Failed to parse PutGroupPolicy parameters"},                         // 115
    {400, "InvalidQueryParameter", "Failed to parse PutUserPolicy parameters"},                          // 116
    {400, "InvalidQueryParameter", "Failed to parse RemoveUserFromGroup parameters"},                    // 117
    {400, "InvalidQueryParameter", "Failed to parse UpdateAccessKey parameters"},                        // 118
    {400, "InvalidQueryParameter", "Failed to parse UpdateGroup parameters"},                            // 119
    {401, "InvalidQueryParameter", "Failed to parse UpdateLoginProfile parameters"},                     // 120
    {401, "InvalidQueryParameter", "Failed to parse CreatePolicyVersion parameters"},                    // 121
    {401, "InvalidQueryParameter", "Failed to parse GetPolicyVersion parameters"},                       // 122
    {401, "InvalidQueryParameter", "Failed to parse SetDefaultPolicyVersion parameters"},                // 123
    {401, "InvalidQueryParameter", "Failed to parse DeletePolicyVersion parameters"},                    // 124
    {401, "InvalidQueryParameter", "Failed to parse ListPolicyVersions parameters"},                     // 125
    {401, "InvalidQueryParameter", "Failed to parse ListAccessKeys parameters"},                         // 126
    {401, "InvalidQueryParameter", "Failed to parse ListAttachedUserPolicies parameters"},               // 127
    {401, "InvalidQueryParameter", "Failed to parse ListAttachedGroupPolicies parameters"},              // 128
    {401, "InvalidQueryParameter", "Failed to parse PutUserPermissionsBoundary parameters"},             // 129
    {401, "InvalidQueryParameter", "Failed to parse DeleteUserPermissionsBoundary parameters"},          // 130
    {401, "InvalidQueryParameter", "Failed to parse TagUser parameters"},                                // 131
    {401, "InvalidQueryParameter", "Failed to parse UntagUser parameters"},                              // 132
    {401, "InvalidQueryParameter", "Failed to parse UpdateUser parameters"},                             // 133
    {404, "NoSuchEntity", "Policy does not exit"},                                                       // 134
    {400, "AccessDeniedException", "Request signed with unknown access key."},                           // 135
    {404, "NoSuchEntity", "User has no login profile"},                                                  // 136
    {400, "AccessDeniedException", "Wrong old password"},                                                // 137
    {409, "EntityAlreadyExists", "Login profile already exists"},                                        // 138
    {404, "NoSuchEntity", "The user has not a login profile"},                                           // 139
    {404, "NoSuchEntity", "There is no policy for the permissions boundary argument"},                   // 140
    {404, "NoSuchEntity", "There is no access key corresponding to the provide AccessKeyId parameter"},  // 141
    {404, "DeleteConflict", "Group has policies attached to it"},                                        // 142
    {400, "InvalidInput", "Unsupported Entity Filter"},                                                  // 143
    {400, "InvalidQueryParameter", "Unsupported entity filter"},                                         // 144
    {400, "InvalidQueryParameter", "Unsupported policy usage filter"},                                   // 145
    {400, "InvalidInput", "Groups do not have permissions boundaries"},                                  // 146
    {400, "InvalidQueryParameter", "Invalid tag key"},                                                   // 147
    {400, "InvalidQueryParameter", "using the same key for different tags"},                             // 148
    {400, "InvalidQueryParameter", "Invalid tag value"},                                                 // 149
    {400, "InvalidQueryParameter", "Invalid policy version id"},                                         // 150
    {400, "InvalidQueryParameter", "Missing path prefix"},                                               // 151
    {400, "InvalidQueryParameter", "Path prefix is too long"},                                           // 152
    {400, "InvalidQueryParameter", "Invalid path prefix"},                                               // 153
    {400, "InvalidQueryParameter", "Invalid access key status parameter"},                               // 154
    {409, "DeleteConflict", "Trying to delete policy with policy versions"},                             // 155
    {409, "DeleteConflict", "Trying to delete policy with user attachments"},                            // 156
    {409, "DeleteConflict", "Trying to delete policy used as user permission boundary"},                 // 157
    {409, "DeleteConflict", "Trying to delete policy with group attachments"},                           // 158
    {409, "DeleteConflict", "trying to delete user with login profile"},                                 // 159
    {409, "DeleteConflict", "Trying to delete user with attached policies"},                             // 160
    {409, "DeleteConflict", "Trying to delete an user with active group memberships"},                   // 161
    {404, "NoSuchEntity", "No such policy version"},                                                     // 162
    {409, "LimitExceeded", "Policy versions limit exceeded"},                                            // 163
    {400, "AccessDeniedException", "You do not have sufficient access to perform this action."},         // 164
    {409, "DeleteConflict", "Tying to delete the default policy version"},                               // 165
    {409, "InvalidInput", "Tag list argument is missing"},                                               // 166
    {409, "InvalidInput", "Too many elements in the tag list argument"},                                 // 167
    {409, "InvalidInput", "Tag key list argument is missing"},                                           // 168
    {409, "InvalidInput", "Too many elements in the tag key list argument"},                             // 169
    {409, "InvalidInput", "Would violate the maximum number of tags limit"},                             // 170
    {409, "InvalidUserType", "The AWS account root user password is not affected by this operation"},    // 171
    {400, "InvalidParameterValue", "The provided user name is reserved"},                                // 172
    {400, "InvalidInput", "Not Implemented API Function"},                                               // 173
    {503, "ServiceUnavailable", "IAM Service is not available"},                                         // 174
    {500, "InternalServerError", "Database operation failure"},                                          // 175
    {400, "ValidationError", "The input fails to satisfy the constraints specified by the service"},     // 176
    {400, "InvalidAction",
     "The action or operation requested is invalid. Verify that the action is typed correctly."},  // 177
    {409, "EntityAlreadyExists", "Login profile already exists"},                                  // 178
    {400, "InvalidInput", "Invalid content length"},                                               // 179
    {400, "InvalidInput", "Content length is too big"},                                            // 180
    {409, "EntityAlreadyExists", "there is already a managed policy with the provided name"},      // 181
}};

}  // namespace

// The code is the row's position, so the order of the table is part of the interface. A new code
// goes at the end, with the array size raised by one; a row inserted in the middle would shift the
// meaning of each later code, including bare numbers used by callers, such as 33 for an invalid
// marker. Too many rows for the size fail to compile, but too few leave default entries at the end
// without an error. The status cannot be worked out from the short code: LimitExceeded is 409 in
// row 4 and 400 in row 48.
const ErrorDescriptor& GetDescriptor(APIErrorCode c) {
  // The array's own indexing does not check bounds, so this test is what keeps the lookup inside
  // the table. With 182 rows, 181 is the last code with its own row, while 182 and -1 both get the
  // service failure row. The size is cast to the code's type so that both sides of the comparison
  // have the same type. The fallback is indexed directly, which means kServiceFailure itself must
  // stay a valid row number.
  if (c < 0 || c >= static_cast<APIErrorCode>(kDescriptors.size())) return kDescriptors[code::kServiceFailure];
  // The reference points into constant static storage, so callers may keep it for the life of the
  // program without copying the row.
  return kDescriptors[static_cast<size_t>(c)];
}

// Gives the whole row as one line of text, ending in a newline. Code 21 becomes "[404:
// NoSuchEntity] The user does not exist" plus the line break. Success is not treated specially,
// unlike in CodeMessageError: code 0 gives "[200: No error] No error". A code outside the table is
// printed as the service failure row, so the text does not show the number that was passed in.
std::string CodeText(APIErrorCode c) {
  const ErrorDescriptor& d = GetDescriptor(c);
  // The message goes in as an argument and not as part of the format string, so braces in a table
  // text would be printed as they are. The newline belongs to the result, and a caller that adds
  // its own gets an empty line.
  return fmt::format("[{}: {}] {}\n", d.StatusCode, d.Code, d.Message);
}

// Keeps only the message of the row; the number, the status and the short code are lost.
// CodeMessageError(21) holds just "The user does not exist", and CodeOf on that result gives the
// service failure code, not 21. Where the code must survive further up, a ServiceError has to
// carry it. The message cannot serve as a key to find the code again either, since rows 138 and
// 178 have the same text.
Error CodeMessageError(APIErrorCode c) {
  // Must come before the lookup. The table has a text for success as well, and wrapping that text
  // would give a non-empty Error, which callers that test the error for emptiness would take as a
  // failure.
  if (c == code::kNone) return {};
  // The fixed format string keeps the table text from being read as a format itself, where a brace
  // in a message would be taken as a placeholder.
  return errors::Errorf("{}", GetDescriptor(c).Message);
}

// Chooses between two sources: the detailed error if there is one, otherwise the table text for
// apiErr. With apiErr 22 and no detailed error the result is "The group does not exist"; with a
// detailed error, its text replaces the table's completely and the two are not joined. The code
// does not appear in the text in either case, so a log line that needs it has to add apiErr
// itself.
std::string ServiceError::Message() const {
  if (err) return err.Message();
  // Makes an owned string from the table's text, as the return type requires. With no detailed
  // error and apiErr equal to kNone this still returns that row's text and not an empty string, so
  // an empty message is no test for success.
  return std::string(GetDescriptor(apiErr).Message);
}

// Follows the same preference as Message, so both give the same text for a failure. They differ
// for success: with no detailed error and kNone, this returns an empty Error through
// CodeMessageError, while Message returns a table text. When err is set it is passed on as it is,
// and apiErr is not added to it, so a caller that needs the code has to read it from the
// ServiceError before unwrapping.
Error ServiceError::GetError() const { return err ? err : CodeMessageError(apiErr); }

// Reduces an error to the code that selects its table row. There are three outcomes, tested in
// this order: no error gives kNone, a ServiceError gives the code it stores, and anything else
// gives kServiceFailure. A ServiceError holding 34 comes back as 34, whereas a plain error with
// the very same message as row 34 comes back as a service failure, because the text is not
// compared.
APIErrorCode CodeOf(const Error& err) {
  // An empty error has to be handled first. It holds no ServiceError, so without this line success
  // would fall through to the last return and be reported as a service failure.
  if (!err) return code::kNone;
  // The stored code is returned even when the ServiceError also carries a detailed error, which is
  // not searched for a code of its own. There is no range check here; a number outside the table
  // passes through unchanged and is dealt with by GetDescriptor when the row is looked up.
  if (const auto* se = errors::As<ServiceError>(err)) return se->apiErr;
  // Catches errors that carry text only, such as ErrNoBucketPolicy or a result of
  // CodeMessageError. The answer built from this code then shows the general failure row, and the
  // original text reaches the client only if the caller passes it on separately.
  return code::kServiceFailure;
}

}  // namespace vorerero::iamsys
