/*
 * Decides which action names and resource texts an identity policy may contain. A concrete action
 * must be in a fixed list, while anything with a wildcard skips that list. Resources are handed to
 * the parser that the shared policy package provides.
 */
#include <set>

#include "pkg/iam/policy/policy.h"

namespace vorerero::iam::policy {

namespace {

// Built on the first call and shared from then on; C++ runs that initialisation once even when
// threads race to it. The views point at string literals, which live as long as the program, so
// the set owns no text.
const std::set<std::string_view, std::less<>>& supportedActions() {
  static const std::set<std::string_view, std::less<>> actions = {
      "s3:*",
      "s3:AbortMultipartUpload",
      "s3:CreateBucket",
      "s3:DeleteBucket",
      "s3:DeleteBucketPolicy",
      "s3:DeleteObject",
      "s3:GetBucketLocation",
      "s3:GetBucketNotification",
      "s3:GetBucketPolicy",
      "s3:GetBucketVersioning",
      "s3:GetObject",
      "s3:HeadBucket",
      "s3:ListAllMyBuckets",
      "s3:ListBucket",
      "s3:ListBucketMultipartUploads",
      "s3:ListenBucketNotification",
      "s3:ListMultipartUploadParts",
      "s3:PutBucketNotification",
      "s3:PutBucketPolicy",
      "s3:PutBucketVersioning",
      "s3:PutObject",
      "s3:DeleteObjectVersion",
      "s3:GetObjectVersion",
      "s3:ListBucketVersions",
      "iam:AddUserToGroup",
      "iam:AttachGroupPolicy",
      "iam:AttachUserPolicy",
      "iam:ChangePassword",
      "iam:CreateAccessKey",
      "iam:CreateGroup",
      "iam:CreateLoginProfile",
      "iam:GetLoginProfile",
      "iam:DeleteLoginProfile",
      "iam:CreatePolicy",
      "iam:CreatePolicyVersion",
      "iam:CreateUser",
      "iam:DeleteAccessKey",
      "iam:DeleteGroup",
      "iam:DeleteGroupPolicy",
      "iam:DeletePolicy",
      "iam:DeletePolicyVersion",
      "iam:DeleteUser",
      "iam:DeleteUserPolicy",
      "iam:DetachGroupPolicy",
      "iam:DetachUserPolicy",
      "iam:GetGroup",
      "iam:GetGroupPolicy",
      "iam:GetPolicy",
      "iam:GetPolicyVersion",
      "iam:GetUser",
      "iam:GetUserPolicy",
      "iam:ListAccessKeys",
      "iam:ListAttachedGroupPolicies",
      "iam:ListAttachedUserPolicies",
      "iam:ListEntitiesForPolicy",
      "iam:ListGroupPolicies",
      "iam:ListGroups",
      "iam:ListGroupsForUser",
      "iam:ListPolicies",
      "iam:ListPolicyVersions",
      "iam:ListUserPolicies",
      "iam:ListUsers",
      "iam:PutGroupPolicy",
      "iam:PutUserPolicy",
      "iam:RemoveUserFromGroup",
      "iam:SetDefaultPolicyVersion",
      "iam:TagUser",
      "iam:UntagUser",
      "iam:UpdateAccessKey",
      "iam:UpdateGroup",
      "iam:UpdateLoginProfile",
      "iam:UpdateUser",
      "iam:PutUserPermissionsBoundary",
      "iam:DeleteUserPermissionsBoundary",
      "iam:*",
      "edp:CreateEventDrivenPolicy",
      "edp:GetEventDrivenPolicy",
      "edp:UpdateEventDrivenPolicy",
      "edp:DeleteEventDrivenPolicy",
      "edp:ListEventDrivenPolicies",
  };
  return actions;
}

}  // namespace

// Tests the wildcard before the list, so a pattern passes whatever its family: "x:*" is valid
// although no "x:" action is listed. A name without a wildcard must match an entry exactly,
// including case: "iam:GetUser" passes and "iam:getuser" does not.
bool IsValidAction(std::string_view action) {
  if (action.find_first_of("*?") != std::string_view::npos) return true;
  return supportedActions().contains(action);
}

// Spelled from vorerero down because a plain policy:: in this namespace would resolve to
// vorerero::iam::policy itself.
Result<Resource> parseResource(std::string_view text) { return vorerero::policy::parseResource(text, true); }

}  // namespace vorerero::iam::policy
