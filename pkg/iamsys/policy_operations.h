// The managed-policy operations, their output records and the console's
// look-up of policies by name (see operations.h for the frame).
#pragma once

#include "pkg/iamsys/operations.h"

namespace vorerero::iamsys {

// Shared by creating, fetching and listing policies and by the console's look-up by name.
struct PolicyOutput {
  std::string Arn;
  // Counts users and groups together: a policy attached to one of each reports 2.
  int64_t AttachmentCount = 0;
  TimePoint CreateDate;
  std::string DefaultVersionID;
  std::string Description;
  bool IsAttachable = true;
  std::string Path;
  int64_t PermissionsBoundaryUsageCount = 0;
  std::string PolicyID;
  std::string PolicyName;
  TimePoint UpdateDate;
};
using CreatePolicyOutput = PolicyOutput;
using GetPolicyOutput = PolicyOutput;

// While IsTruncated is set, pass Marker to the next call to go on from where this page ended.
struct ListPoliciesOutput {
  std::vector<PolicyOutput> Policies;
  bool IsTruncated = false;
  std::string Marker;
};

struct PolicyVersionOutput {
  std::string VersionID;
  TimePoint CreateDate;
  std::string Document;  // empty where the operation gives none
  bool IsDefaultVersion = false;
};
using CreatePolicyVersionOutput = PolicyVersionOutput;
using GetPolicyVersionOutput = PolicyVersionOutput;

// Versions come in the text order of their ids, so v10 stands before v2. A caller that wants the
// newest version must compare the numbers and not take the last entry.
struct ListPolicyVersionsOutput {
  std::vector<PolicyVersionOutput> Versions;
  bool IsTruncated = false;
  std::string Marker;
};

// Makes the policy together with its first version, v1, which is the default. Names are compared
// exactly: "Versions" can stand beside "versions", while a second "versions" is refused.
Answer<CreatePolicyOutput> CreatePolicy(const Context& ctx, const AuthParams& auth, const std::string& description,
                                        std::string path, const std::string& policyDocument,
                                        const std::string& policyName);
// The new version takes the next number, and numbers are not reused: after v11 is deleted the next
// one is v12. A refused document uses up no number. With setAsDefault false the current default
// stays in force.
Answer<CreatePolicyVersionOutput> CreatePolicyVersion(const Context& ctx, const AuthParams& auth,
                                                      const std::string& policyArn, const std::string& policyDocument,
                                                      bool setAsDefault);
// Refused while the policy is a boundary, is attached to a user or group, or has versions besides
// the default. When it is both boundary and attachment, the boundary is the reason reported.
APIErrorCode DeletePolicy(const Context& ctx, const AuthParams& auth, const std::string& policyArn);
// The default version cannot be deleted. Move the default with SetDefaultPolicyVersion first, or
// delete the whole policy once no other version is left.
APIErrorCode DeletePolicyVersion(const Context& ctx, const AuthParams& auth, const std::string& policyArn,
                                 const std::string& versionID);
Answer<GetPolicyOutput> GetPolicy(const Context& ctx, const AuthParams& auth, const std::string& policyArn);
// An id such as "v0" is refused with a different code than a well-formed one that does not exist,
// such as "v9".
Answer<GetPolicyVersionOutput> GetPolicyVersion(const Context& ctx, const AuthParams& auth,
                                                const std::string& policyArn, const std::string& versionID);
// scope is case-sensitive: "AWS" is accepted and "all" is refused. A maxItems of 0 does not ask
// for an empty page.
Answer<ListPoliciesOutput> ListPolicies(const Context& ctx, const AuthParams& auth, const std::string& marker,
                                        int64_t maxItems, bool onlyAttached, std::string pathPrefix,
                                        const std::string& policyUsageFilter, const std::string& scope);
Answer<ListPolicyVersionsOutput> ListPolicyVersions(const Context& ctx, const AuthParams& auth,
                                                    const std::string& marker, int64_t maxItems,
                                                    const std::string& policyArn);
// The version must already exist. Afterwards the former default is an ordinary version and can be
// deleted.
APIErrorCode SetDefaultPolicyVersion(const Context& ctx, const AuthParams& auth, const std::string& policyArn,
                                     const std::string& versionID);
// The console's deletion of a policy with all its versions: refused, with
// every version kept, while a user, a group or a permissions boundary uses
// it (one transaction, so an attachment made meanwhile cannot strip it of
// its versions). Takes "iam:GetPolicy", "iam:ListPolicyVersions" and
// "iam:DeletePolicy", and "iam:DeletePolicyVersion" when there are
// versions other than the default.
APIErrorCode DeletePolicyWithVersions(const Context& ctx, const AuthParams& auth, const std::string& policyArn);
// The console's page of policies by exact name ("iam:ListPolicies" on "/").
Answer<std::vector<PolicyOutput>> GetManagedPoliciesByName(const Context& ctx, const AuthParams& auth,
                                                           const std::vector<std::string>& names);

}  // namespace vorerero::iamsys

namespace vorerero::iamsys {

struct AttachedPolicyOutput {
  std::string PolicyArn;
  std::string PolicyName;
};

struct ListAttachedPoliciesOutput {
  bool IsTruncated = false;
  std::string Marker;
  std::vector<AttachedPolicyOutput> AttachedPoliciesOutputList;
};

// Attaching twice succeeds and keeps a single attachment, and the user name matches in any case.
// Mind the order of the arguments: the ARN comes before the user here, but after the name in the
// three calls below. All are strings, so a swap still compiles.
APIErrorCode AttachUserPolicy(const Context& ctx, const AuthParams& auth, const std::string& policyArn,
                              const std::string& userName);
APIErrorCode AttachGroupPolicy(const Context& ctx, const AuthParams& auth, const std::string& groupName,
                               const std::string& policyArn);
// Succeeds as well when the policy is not attached, so a caller may repeat it without checking
// first.
APIErrorCode DetachUserPolicy(const Context& ctx, const AuthParams& auth, const std::string& userName,
                              const std::string& policyArn);
APIErrorCode DetachGroupPolicy(const Context& ctx, const AuthParams& auth, const std::string& groupName,
                               const std::string& policyArn);
// Listing the administrator's policies is refused, as is attaching one to the administrator.
Answer<ListAttachedPoliciesOutput> ListAttachedUserPolicies(const Context& ctx, const AuthParams& auth,
                                                            const std::string& marker, int64_t maxItems,
                                                            const std::string& pathPrefix, const std::string& userName);
// An empty group name is refused. pathPrefix is matched literally, so "/a_c/" does not find
// "/abc/"; an empty prefix lists all paths.
Answer<ListAttachedPoliciesOutput> ListAttachedGroupPolicies(const Context& ctx, const AuthParams& auth,
                                                             const std::string& groupName, const std::string& marker,
                                                             int64_t maxItems, const std::string& pathPrefix);

}  // namespace vorerero::iamsys

namespace vorerero::iamsys {

struct PolicyGroupOutput {
  std::string GroupID;
  std::string GroupName;
};
struct PolicyRoleOutput {
  std::string RoleID;
  std::string RoleName;
};
struct PolicyUserOutput {
  std::string UserID;
  std::string UserName;
};

// One IsTruncated and one Marker cover the lists together, since maxItems limits the page as a
// whole. A page may hold the last users and the first groups, so a caller must collect both lists
// from each page.
struct ListEntitiesForPolicyOutput {
  bool IsTruncated = false;
  std::string Marker;
  std::vector<PolicyGroupOutput> PolicyGroups;
  // An entityFilter of "Role" is refused; the entities listed are users and groups.
  std::vector<PolicyRoleOutput> PolicyRoles;
  std::vector<PolicyUserOutput> PolicyUsers;
};

// The users and groups that use the policy: users first, then groups, by
// name; the Marker is the Base64 of {"entityName", "entityType"}.
Answer<ListEntitiesForPolicyOutput> ListEntitiesForPolicy(const Context& ctx, const AuthParams& auth,
                                                          const std::string& entityFilter, const std::string& marker,
                                                          int64_t maxItems, std::string pathPrefix,
                                                          const std::string& policyArn,
                                                          const std::string& policyUsageFilter);

}  // namespace vorerero::iamsys
