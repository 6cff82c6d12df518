// The argument records of the identity methods (users, groups, policies,
// access keys and login profiles), each with the keys its params decode
// from. Their replies are built by identity_entries.h and the methods.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/webrpc/params.h"

namespace vorerero::cmd::webrpc {

// Users.
struct VorereroListUsersArgs {
  // ListUsers hands this to iamsys::ListUsers unchanged and puts the marker of the page it gets
  // back in the reply's "outMarker", so a listing goes on when the caller sends that value here.
  std::string Marker;
  // An int64_t member has no value unless given one, so the initializer keeps a record that was
  // never filled from carrying a random limit.
  int64_t MaxItems = 0;
  std::string Prefix;
  void Fields(ParamReader& p) {
    p.Field("marker", Marker);
    p.Field("maxItems", MaxItems);
    p.Field("prefix", Prefix);
  }
};
// Carries no marker or limit: SearchUsersByName supplies its own while it walks the user listing,
// and answers with a single untruncated result.
struct VorereroSearchUsersArgs {
  std::string NameSearch;
  void Fields(ParamReader& p) { p.Field("nameSearch", NameSearch); }
};
// One record serves several methods, so a field added for one of them would be decoded for the
// others too.
struct UserNameArgs {  // GetUserArgs, CreateAccessKeyArgs, CheckLoginProfileExistsArgs
  std::string UserName;
  void Fields(ParamReader& p) { p.Field("userName", UserName); }
};
// ListUserPolicies gives Marker to both of its listings, the inline names and the attached
// policies, but Prefix only to the attached ones. ListUserGroups passes on the user, the marker
// and the limit.
struct ListUserPoliciesArgs {  // also ListUserGroupsArgs, whose prefix is not used
  std::string UserName;
  std::string Marker;
  std::string Prefix;
  int64_t MaxItems = 0;
  void Fields(ParamReader& p) {
    p.Field("userName", UserName);
    p.Field("marker", Marker);
    p.Field("prefix", Prefix);
    p.Field("maxItems", MaxItems);
  }
};
// The members feed separate steps of CreateUser, which runs them in a fixed order: the user, the
// login profile, the access key, the policies, then the groups.
struct CreateUserArgs {
  std::string UserName;
  // Belongs to the user being made and goes into iamsys::CreateUser, whereas the Prefix of a
  // listing record goes to a list call.
  std::string Prefix;
  std::vector<std::string> GroupNames;
  std::vector<std::string> PolicyArns;
  // Gates the login profile. While it is false, CustomPassword and RequirePasswordReset are still
  // decoded but CreateUser does not look at them.
  bool CreateLoginProfile = false;
  std::string CustomPassword;
  bool RequirePasswordReset = false;
  bool GenerateAccessKeys = false;
  void Fields(ParamReader& p) {
    p.Field("userName", UserName);
    p.Field("prefix", Prefix);
    p.Field("groupNames", GroupNames);
    p.Field("policyArns", PolicyArns);
    p.Field("createLoginProfile", CreateLoginProfile);
    p.Field("customPassword", CustomPassword);
    p.Field("requirePasswordReset", RequirePasswordReset);
    // The key is singular though the member is plural. The string is what the console sends, so
    // the member can be renamed freely but the key cannot.
    p.Field("generateAccessKey", GenerateAccessKeys);
  }
};
// UserName is the present name, which finds the user; the two New members are the values to store.
// All three are strings, so the compiler does not notice when they are swapped on the way to
// iamsys::UpdateUser.
struct UpdateUserArgs {
  std::string UserName;
  std::string NewUserName;
  std::string NewPath;
  void Fields(ParamReader& p) {
    p.Field("userName", UserName);
    p.Field("newUserName", NewUserName);
    p.Field("newPath", NewPath);
  }
};
// DeleteUsers works on lower-cased copies of these names, not on the names as decoded.
struct DeleteUserArgs {
  std::vector<std::string> UserNames;
  void Fields(ParamReader& p) { p.Field("userNames", UserNames); }
};
// The params keys of the batch records.
inline constexpr std::string_view kUserNameKey = "userName";
// The keys are named objects because the templates below take them as reference template
// arguments, which a string literal cannot be. Being inline, each is one object across the
// program, so a record such as DeleteUserPoliciesArgs is the same type in each source file that
// includes it.
inline constexpr std::string_view kGroupNameKey = "groupName";
inline constexpr std::string_view kPolicyArnsKey = "policyArns";
inline constexpr std::string_view kPolicyNamesKey = "policyNames";
inline constexpr std::string_view kGroupNamesKey = "groupNames";
inline constexpr std::string_view kUserNamesKey = "userNames";
inline constexpr std::string_view kAccessKeyIdsKey = "accessKeyIds";
// DeleteAccessKeysArgs' user has no key of its own: its field's name, which
// the case-blind match fills from "userName" as well.
inline constexpr std::string_view kUserNameFieldKey = "UserName";

// One owner (a user or a group) and the names or ARNs a batch method works
// through for it.
template <const std::string_view& OwnerKey, const std::string_view& ItemsKey>
struct ownerBatchArgs {
  // Read from the key given by OwnerKey. For DetachUserPoliciesArgs, params of {"userName": "ann",
  // "policyArns": ["p1", "p2"]} give Owner "ann" and Items "p1" and "p2".
  std::string Owner;
  // ARNs, policy names, group names, user names or access key ids, depending on ItemsKey; the type
  // is the same for all, so only the alias tells a method which kind it holds.
  std::vector<std::string> Items;
  void Fields(ParamReader& p) {
    // The member names Owner and Items are not keys. Two aliases with the same pair of keys would
    // be one and the same type, which is why methods with equal params share an alias.
    p.Field(OwnerKey, Owner);
    p.Field(ItemsKey, Items);
  }
};
using DetachUserPoliciesArgs = ownerBatchArgs<kUserNameKey, kPolicyArnsKey>;
using DeleteUserPoliciesArgs = ownerBatchArgs<kUserNameKey, kPolicyNamesKey>;
using UserGroupsBatchArgs = ownerBatchArgs<kUserNameKey, kGroupNamesKey>;  // RemoveUserFromGroups, AddUserToGroups
using DeleteAccessKeysArgs = ownerBatchArgs<kUserNameFieldKey, kAccessKeyIdsKey>;
using DetachGroupPoliciesArgs = ownerBatchArgs<kGroupNameKey, kPolicyArnsKey>;
using DeleteGroupPoliciesArgs = ownerBatchArgs<kGroupNameKey, kPolicyNamesKey>;
using GroupUsersBatchArgs = ownerBatchArgs<kGroupNameKey, kUserNamesKey>;  // RemoveGroupUsers, AddGroupUsers

// An owner, a managed-policy batch and an inline policy to put first
// (AttachUserPoliciesArgs, AttachGroupPoliciesArgs).
template <const std::string_view& OwnerKey>
struct attachPoliciesArgs {
  std::string Owner;
  std::vector<std::string> PolicyArns;
  // Decides whether there is an inline policy at all: AttachUserPolicies writes one only when this
  // is not empty, and ignores PolicyBody otherwise.
  std::string PolicyName;
  std::string PolicyBody;
  void Fields(ParamReader& p) {
    p.Field(OwnerKey, Owner);
    p.Field("policyArns", PolicyArns);
    p.Field("policyName", PolicyName);
    p.Field("policyBody", PolicyBody);
  }
};
using AttachUserPoliciesArgs = attachPoliciesArgs<kUserNameKey>;
using AttachGroupPoliciesArgs = attachPoliciesArgs<kGroupNameKey>;

// Groups.
struct VorereroListGroupsArgs {
  std::string Prefix;
  std::string Marker;
  int64_t MaxItems = 0;
  void Fields(ParamReader& p) {
    p.Field("prefix", Prefix);
    p.Field("marker", Marker);
    p.Field("maxItems", MaxItems);
  }
};
struct VorereroSearchGroupsArgs {
  std::string GroupSearch;
  void Fields(ParamReader& p) { p.Field("groupSearch", GroupSearch); }
};
struct GetGroupArgs {
  std::string GroupName;
  std::string Marker;
  int64_t MaxItems = 0;
  void Fields(ParamReader& p) {
    p.Field("groupName", GroupName);
    p.Field("marker", Marker);
    p.Field("maxItems", MaxItems);
  }
};
// Has the same members as ListUserPoliciesArgs, with the group in place of the user.
struct ListGroupPoliciesArgs {
  std::string GroupName;
  std::string Marker;
  std::string Prefix;
  int64_t MaxItems = 0;
  void Fields(ParamReader& p) {
    p.Field("groupName", GroupName);
    p.Field("marker", Marker);
    p.Field("prefix", Prefix);
    p.Field("maxItems", MaxItems);
  }
};
struct CreateGroupArgs {
  std::string GroupName;
  std::string Prefix;
  std::vector<std::string> PolicyArns;
  void Fields(ParamReader& p) {
    p.Field("groupName", GroupName);
    p.Field("prefix", Prefix);
    p.Field("policyArns", PolicyArns);
  }
};
struct UpdateGroupArgs {
  std::string GroupName;
  std::string NewGroupName;
  std::string NewPath;
  std::vector<std::string> PolicyArns;  // not used
  void Fields(ParamReader& p) {
    p.Field("groupName", GroupName);
    p.Field("newGroupName", NewGroupName);
    p.Field("newPath", NewPath);
    p.Field("policyArns", PolicyArns);
  }
};
struct DeleteGroupsArgs {
  std::vector<std::string> GroupNames;
  void Fields(ParamReader& p) { p.Field("groupNames", GroupNames); }
};

// Access keys and login profiles.
struct ListAccessKeysArgs {
  std::string UserName;
  std::string Marker;
  int64_t MaxItems = 0;
  void Fields(ParamReader& p) {
    p.Field("userName", UserName);
    p.Field("marker", Marker);
    p.Field("maxItems", MaxItems);
  }
};
struct UpdateAccessKeysArgs {
  std::string UserName;
  std::string Status;
  std::string AccessKeyID;
  void Fields(ParamReader& p) {
    p.Field("userName", UserName);
    p.Field("status", Status);
    p.Field("accessKeyId", AccessKeyID);
  }
};
struct LoginProfileArgs {  // CreateLoginProfileArgs, UpdateLoginProfileArgs
  std::string UserName;
  std::string Password;
  // The key here is "passwordResetRequired", while CreateUserArgs reads "requirePasswordReset" for
  // its own flag. The two spellings are not interchangeable.
  bool PasswordResetRequired = false;
  void Fields(ParamReader& p) {
    p.Field("userName", UserName);
    p.Field("password", Password);
    p.Field("passwordResetRequired", PasswordResetRequired);
  }
};

// Managed policies and the permission summary.
struct VorereroListPoliciesArgs {
  std::string Prefix;
  std::vector<std::string> PolicyNames;
  std::string Marker;
  int64_t MaxItems = 0;
  void Fields(ParamReader& p) {
    p.Field("prefix", Prefix);
    p.Field("policyNames", PolicyNames);
    p.Field("marker", Marker);
    p.Field("maxItems", MaxItems);
  }
};
struct VorereroSearchPoliciesArgs {
  std::string PolicySearch;
  void Fields(ParamReader& p) { p.Field("policySearch", PolicySearch); }
};
struct GetPolicyArgs {
  std::string PolicyName;
  std::string UserName;
  std::string GroupName;
  bool IncludeAttachedEntities = false;  // not used
  void Fields(ParamReader& p) {
    p.Field("policyName", PolicyName);
    p.Field("userName", UserName);
    p.Field("groupName", GroupName);
    p.Field("includeAttachedEntities", IncludeAttachedEntities);
  }
};
struct PolicyNameArgs {  // ListPolicyVersionsArgs, ListEntitiesForPolicyArgs
  std::string PolicyName;
  void Fields(ParamReader& p) { p.Field("policyName", PolicyName); }
};
// Names the policy by ARN, in contrast to PolicyNameArgs, and adds the id of one version.
struct PolicyVersionArgs {  // Get-, SetDefault- and DeletePolicyVersionArgs
  std::string PolicyArn;
  std::string VersionID;
  void Fields(ParamReader& p) {
    p.Field("policyArn", PolicyArn);
    p.Field("versionId", VersionID);
  }
};
struct CreatePolicyArgs {
  std::string PolicyName;
  std::string Prefix;
  std::string Body;
  std::string Description;
  void Fields(ParamReader& p) {
    p.Field("policyName", PolicyName);
    p.Field("prefix", Prefix);
    p.Field("body", Body);
    p.Field("description", Description);
  }
};
// Has a list but no owner, so ownerBatchArgs does not fit.
struct DeletePoliciesArgs {
  std::vector<std::string> PolicyArns;
  void Fields(ParamReader& p) { p.Field("policyArns", PolicyArns); }
};
struct EditPolicyArgs {
  std::string PolicyArn;
  std::string PolicyName;
  // Read from "policyBody", whereas CreatePolicyArgs reads its document from plain "body".
  std::string PolicyBody;
  std::string GroupName;
  std::string UserName;
  void Fields(ParamReader& p) {
    p.Field("policyArn", PolicyArn);
    p.Field("policyName", PolicyName);
    p.Field("policyBody", PolicyBody);
    p.Field("groupName", GroupName);
    p.Field("userName", UserName);
  }
};
// Shares the keys "groupNames" and "policyArns" with CreateUserArgs, so both records can decode
// the same choices; only "copyUserNames" is its own.
struct GetNewUserPermissionsSummaryArgs {
  std::vector<std::string> CopyUserNames;
  std::vector<std::string> GroupNames;
  std::vector<std::string> PolicyArns;
  void Fields(ParamReader& p) {
    p.Field("copyUserNames", CopyUserNames);
    p.Field("groupNames", GroupNames);
    p.Field("policyArns", PolicyArns);
  }
};

}  // namespace vorerero::cmd::webrpc
