// The output records of the IAM operations: typed values that the IAM query
// API turns into XML replies and the web console reads directly.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/pdb/param.h"

namespace vorerero::iamsys {

using TimePoint = pdb::TimePoint;

struct TagOutput {
  std::string Key;
  std::string Value;
};

struct AttachedPermissionsBoundaryOutput {
  std::string Arn;
  std::string Type;
};

// One record serves creating, fetching and listing users, and also the members of a group, so a
// field added here reaches all those replies.
struct UserOutput {
  std::string Arn;
  TimePoint CreateDate;
  // An empty optional keeps "no time to report" apart from a real instant, which a default
  // TimePoint could not do.
  std::optional<TimePoint> PasswordLastUsed;
  std::string Path;
  std::string UserID;
  std::string UserName;
  // Three states are possible: no value, a present but empty list, and a filled list. Test the
  // optional before reading the vector.
  std::optional<std::vector<TagOutput>> Tags;
  std::optional<AttachedPermissionsBoundaryOutput> PermissionsBoundary;
};
using CreateUserOutput = UserOutput;
using GetUserOutput = UserOutput;

struct UsersList {
  bool IsTruncated = false;
  std::string Marker;
  std::vector<UserOutput> Users;
};
using ListUsersOutput = UsersList;

struct GroupOutput {
  std::string Arn;
  TimePoint CreateDate;
  std::string GroupID;
  std::string GroupName;
  std::string Path;
};
using CreateGroupOutput = GroupOutput;

struct ListGroupsOutput {
  std::vector<GroupOutput> Groups;
  bool IsTruncated = false;
  std::string Marker;
};
using ListGroupsForUserOutput = ListGroupsOutput;

// The paging state sits inside Members: IsTruncated and Marker there concern the users, while
// Group is a single record.
struct GetGroupOutput {
  GroupOutput Group;
  UsersList Members;
};

struct AccessKeyOutput {
  std::string AccessKeyID;
  TimePoint CreateDate;
  std::string SecretAccessKey;
  bool Active = false;
  std::string UserName;
};
using CreateAccessKeyOutput = AccessKeyOutput;

// The same fields as AccessKeyOutput without SecretAccessKey, so a listing built from this type
// has no place to carry a secret.
struct AccessKeyMetadataOutput {
  std::string AccessKeyID;
  TimePoint CreateDate;
  bool Active = false;
  std::string UserName;
};

struct ListAccessKeysOutput {
  bool IsTruncated = false;
  std::string Marker;
  std::vector<AccessKeyMetadataOutput> AccessKeysMetadata;
};

struct LoginProfileOutput {
  TimePoint CreateDate;
  bool PasswordResetRequired = false;
  std::string UserName;
};

struct GetUserPolicyOutput {
  std::string PolicyDocument;
  std::string PolicyName;
  std::string UserName;
};

struct GetGroupPolicyOutput {
  std::string GroupName;
  std::string PolicyDocument;
  std::string PolicyName;
};

struct ListEmbeddedPoliciesOutput {
  bool IsTruncated = false;
  std::string Marker;
  std::vector<std::string> PolicyNames;
};
using ListUserPoliciesOutput = ListEmbeddedPoliciesOutput;
using ListGroupPoliciesOutput = ListEmbeddedPoliciesOutput;

// Absence is an ordinary answer here: Exists stays false until it is set, and UserName can be
// filled either way.
struct CheckLoginProfileExistenceOutput {
  std::string UserName;
  bool Exists = false;
};

}  // namespace vorerero::iamsys
