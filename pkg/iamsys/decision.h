// The request decision behind authorize.h, on a given connection (the
// operation's transaction, or the pool).
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "pkg/iam/policy/policy.h"
#include "pkg/iamsys/models/users.h"
#include "pkg/iamsys/querier.h"
#include "pkg/iamsys/service.h"
#include "pkg/policy/policy.h"

namespace vorerero::iamsys {

// The caller of an IAM operation.
struct AuthParams {
  std::string AccessKeyID;
  std::string UserName;  // set when authentication already knows the user (the console)
  vorerero::policy::condition::ConditionValues ConditionValues;
};

// An extra check a caller adds: false refuses (and logs its own line).
using callbackPolicy = std::function<bool(const iam::policy::Args&, const models::UserModel&)>;

// With failure given, a denial because something could not be read (the
// caller, its key, a policy; not a caller or key that does not exist) sets
// it to the cause.
bool iamAllows(const service& s, const Querier& q, const iam::policy::Args& args,
               std::span<const callbackPolicy> callbacks = {}, Error* failure = nullptr);
bool isS3Allowed(const Querier& q, const vorerero::policy::Args& args, Error* failure = nullptr);
// "iam:" action on the entity of type ("user", "group", "policy") at path
// with name; listings give the path prefix and an empty name.
bool IamIsAllowed(const service& s, const Querier& q, const AuthParams& auth, std::string_view action,
                  std::string_view resourceType, std::string_view resourcePath, std::string_view resourceName,
                  std::span<const callbackPolicy> callbacks = {});

// The decision's log lines.
void logS3ActionAllow(const service& s, const vorerero::policy::Args& a, std::string_view user, std::string_view info);
void logS3ActionDeny(const service& s, const vorerero::policy::Args& a, std::string_view user, std::string_view info,
                     const Error& err = {});
void logIAMActionAllow(const service& s, const iam::policy::Args& a, std::string_view user, std::string_view info);
void logIAMActionDeny(const service& s, const iam::policy::Args& a, std::string_view user, std::string_view info,
                      const Error& err = {});

}  // namespace vorerero::iamsys
