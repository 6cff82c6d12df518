// The 50 action handlers and their table. Each decodes its arguments from
// the body's fields, answers its parse code when they do not decode (the
// IAM service is then not called), and otherwise answers the operation's
// code or its reply.
#include "cmd/bridge/iamapi/iam_handlers.h"
#include "cmd/logger/logger.h"
#include "cmd/response/api_response.h"
#include "cmd/web_context.h"
#include "pkg/iamsys/operations.h"
#include "pkg/iamsys/policy_operations.h"
#include "pkg/iamsys/xml_response.h"
#include "pkg/reqtrace/reqtrace.h"

namespace vorerero::bridge::iamapi {

namespace {

using iamsys::APIErrorCode;
using iamsys::Response;

// One request of one action: its context (named after the action), the
// decoder over the body's fields and the reply.
class action {
 public:
  // The writer, request, auth and form are held by reference, so an action must not outlive the
  // handler call that makes it. The decoder is given the body alone: a named argument sent in the
  // query string is not seen through args.
  action(http::ResponseWriter& w, http::Request& r, const iamsys::AuthParams& auth, const requestForm& form,
         std::string name, APIErrorCode parseCode)
      : auth(auth),
        form(form),
        args(form.Body),
        ctx(cmd::newContext(r, w, name)),
        w_(w),
        r_(r),
        name_(std::move(name)),
        parseCode_(parseCode) {}

  // True when every argument decoded; otherwise the failure is logged (it
  // names the argument, never its value) and the parse code answered.
  bool decoded() {
    // The decoder remembers a failure, so a body reads all its arguments first and asks once here.
    // An argument read after this call would go unchecked.
    if (!args.err()) return true;
    logger::LogIf(ctx, args.err());
    // This is the whole reply; after false a body must write nothing more.
    writeIamXMLErrorResponse(w_, r_, parseCode_);
    return false;
  }

  // The reply of an operation without a result.
  void done(APIErrorCode c) {
    // Exactly one reply is sent: the error for any code but kNone, otherwise an empty result
    // carrying the action's name and the request id.
    if (c != iamsys::code::kNone) return writeIamXMLErrorResponse(w_, r_, c);
    send(iamsys::EmptyResponse(name_, requestID()));
  }

  // The reply of an operation with an output: build(output, request id).
  template <class T, class Build>
  void reply(const iamsys::Answer<T>& a, Build build) {
    // Guards the dereference below. An operation's own code is answered as it is; kNone without an
    // output has nothing to build from and becomes kServiceFailure.
    if (a.Code != iamsys::code::kNone || !a.Output) {
      return writeIamXMLErrorResponse(w_, r_, a.Code != iamsys::code::kNone ? a.Code : iamsys::code::kServiceFailure);
    }
    send(build(*a.Output, requestID()));
  }
  // The same for the builders that take the action's name first.
  template <class T, class Build>
  void replyNamed(const iamsys::Answer<T>& a, Build build) {
    // Turns a builder of three arguments into the two-argument form reply() expects. Capturing by
    // reference is fine because reply() runs the lambda, if at all, before it returns.
    reply(a, [&](const T& out, const std::string& id) { return build(name_, out, id); });
  }

  const iamsys::AuthParams& auth;
  const requestForm& form;
  formDecoder args;
  // Must stay declared before name_. Members are initialised in declaration order, and the
  // constructor passes name to newContext here, then moves it into name_; the other way round the
  // context would get a moved-from name.
  Context ctx;

 private:
  // Looks in the request's own context, not in ctx. A request without an id gives an empty string
  // instead of a null dereference.
  std::string requestID() const {
    const std::string* id = r_.Ctx.Value(reqtrace::RequestIDKey);
    return id != nullptr ? *id : std::string();
  }
  // Built in full before anything is written.
  void send(const Response& resp) { cmd::writeResponse(w_, 200, resp.Encode(), cmd::mimeXML); }

  http::ResponseWriter& w_;
  http::Request& r_;
  std::string name_;
  // Used by decoded() alone; failures of the operation carry their own codes.
  APIErrorCode parseCode_;
};

// Wraps a body in a function with the handler signature. Name serves both the context and the
// replies that show the action, and code is what a decoding failure answers. The action is a
// local, so its references last exactly as long as the body runs.
#define IAM_HANDLER(fn, body, Name, code)                                                                       \
  void fn(http::ResponseWriter& w, http::Request& r, const iamsys::AuthParams& auth, const requestForm& form) { \
    action a(w, r, auth, form, Name, code);                                                                     \
    body(a);                                                                                                    \
  }

// --- Users

void addUserToGroupBody(action& a) {
  // The pattern of the bodies below: read each argument, ask decoded() once, and call the
  // operation only inside that branch. Group and user both come from text(), so the compiler would
  // not catch them being swapped in the call.
  auto group = a.args.text("GroupName");
  auto user = a.args.text("UserName");
  if (a.decoded()) a.done(iamsys::AddUserToGroup(a.ctx, a.auth, group, user));
}

void createUserBody(action& a) {
  auto path = a.args.text("Path");
  auto boundary = a.args.text("PermissionsBoundary");
  // Tags are decoded as one argument; if that fails, CreateUser is not called and no user is
  // created without its tags.
  auto tags = a.args.tags("Tags");
  auto user = a.args.text("UserName");
  if (a.decoded())
    a.reply(iamsys::CreateUser(a.ctx, a.auth, path, boundary, tags, user), iamsys::NewCreateUserResponse);
}

// The name goes on as text() gave it; nothing here treats an empty one specially, so that case is
// left to GetUser.
void getUserBody(action& a) {
  auto user = a.args.text("UserName");
  if (a.decoded()) a.reply(iamsys::GetUser(a.ctx, a.auth, user), iamsys::NewGetUserResponse);
}

void listUsersBody(action& a) {
  auto marker = a.args.text("Marker");
  // The one argument here that must be a number. If it does not decode, the client gets this
  // action's parse code, 114, and ListUsers is not run.
  auto max = a.args.number("MaxItems");
  auto prefix = a.args.text("PathPrefix");
  if (a.decoded()) a.reply(iamsys::ListUsers(a.ctx, a.auth, marker, max, prefix), iamsys::NewListUsersResponse);
}

// The new values come first and the user to change last. UpdateGroup takes the opposite order, so
// a call copied between the two would compile and mix up names and paths.
void updateUserBody(action& a) {
  auto newPath = a.args.text("NewPath");
  auto newName = a.args.text("NewUserName");
  auto user = a.args.text("UserName");
  if (a.decoded()) a.done(iamsys::UpdateUser(a.ctx, a.auth, newPath, newName, user));
}

void deleteUserBody(action& a) {
  auto user = a.args.text("UserName");
  if (a.decoded()) a.done(iamsys::DeleteUser(a.ctx, a.auth, user));
}

// Tags compacted as for CreateUser: clients number query-protocol lists
// from 1, so slots counted from 0 would refuse 50 tags.
void tagUserBody(action& a) {
  auto tags = a.args.tags("Tags");
  auto user = a.args.text("UserName");
  if (a.decoded()) a.done(iamsys::TagUser(a.ctx, a.auth, tags, user));
}

// The keys under "TagKeys.member." (exact case) of the body and then the
// query, each key's first value once.
std::vector<std::string> tagKeysOf(const requestForm& form) {
  static constexpr std::string_view prefix = "TagKeys.member.";
  std::vector<std::string> keys;
  // Views of keys owned by the form, which is const here and outlives this function, so they stay
  // valid.
  std::vector<std::string_view> seen;
  // Body before query decides which value wins. With TagKeys.member.1=a in the body, and
  // TagKeys.member.1=b and TagKeys.member.2=c in the query, the result is a, c.
  for (const Form* f : {&form.Body, &form.Query}) {
    for (const auto& p : *f) {
      // Repeats are judged by field name, not by value: member.1=x and member.2=x give x twice.
      // The part after the prefix is not parsed, so values keep the order in which they arrived,
      // not the order of their numbers.
      if (!p.Key.starts_with(prefix) || std::find(seen.begin(), seen.end(), p.Key) != seen.end()) continue;
      seen.push_back(p.Key);
      keys.push_back(p.Value);
    }
  }
  // Empty when no field has the prefix; the caller passes that on without treating it as an error.
  return keys;
}

void untagUserBody(action& a) {
  auto user = a.args.text("UserName");
  auto keys = tagKeysOf(a.form);
  // These keys were collected without the decoder, so each is handed to it for checking. This has
  // to come before decoded(), which would otherwise know nothing of a bad key.
  for (const auto& k : keys) a.args.checkText("TagKeys", k);
  if (a.decoded()) a.done(iamsys::UntagUser(a.ctx, a.auth, keys, user));
}

// The document travels as plain text. It is not parsed here, so a malformed policy is for
// PutUserPolicy to judge and is not answered with the parse code.
void putUserPolicyBody(action& a) {
  auto doc = a.args.text("PolicyDocument");
  auto policy = a.args.text("PolicyName");
  auto user = a.args.text("UserName");
  if (a.decoded()) a.done(iamsys::PutUserPolicy(a.ctx, a.auth, doc, policy, user));
}

// Policy before user, as in DeleteUserPolicy; the group versions of both calls take the group
// first.
void getUserPolicyBody(action& a) {
  auto policy = a.args.text("PolicyName");
  auto user = a.args.text("UserName");
  if (a.decoded()) a.reply(iamsys::GetUserPolicy(a.ctx, a.auth, policy, user), iamsys::GetUserPolicyResponse);
}

void deleteUserPolicyBody(action& a) {
  auto policy = a.args.text("PolicyName");
  auto user = a.args.text("UserName");
  if (a.decoded()) a.done(iamsys::DeleteUserPolicy(a.ctx, a.auth, policy, user));
}

void listUserPoliciesBody(action& a) {
  auto marker = a.args.text("Marker");
  auto max = a.args.number("MaxItems");
  auto user = a.args.text("UserName");
  if (a.decoded()) {
    // The response builder is shared with ListGroupPolicies, so it needs the action's name to tell
    // the two replies apart.
    a.replyNamed(iamsys::ListUserPolicies(a.ctx, a.auth, marker, max, user), iamsys::ListEmbeddedPoliciesResponse);
  }
}

// Setting the boundary needs its text and the user; the delete below needs the user alone. Both
// answer with an empty result.
void putUserPermissionsBoundaryBody(action& a) {
  auto boundary = a.args.text("PermissionsBoundary");
  auto user = a.args.text("UserName");
  if (a.decoded()) a.done(iamsys::PutUserPermissionsBoundary(a.ctx, a.auth, boundary, user));
}

void deleteUserPermissionsBoundaryBody(action& a) {
  auto user = a.args.text("UserName");
  if (a.decoded()) a.done(iamsys::DeleteUserPermissionsBoundary(a.ctx, a.auth, user));
}

// Answers through reply(), not replyNamed(): this builder serves a single action and needs no
// name.
void listGroupsForUserBody(action& a) {
  auto marker = a.args.text("Marker");
  auto max = a.args.number("MaxItems");
  auto user = a.args.text("UserName");
  if (a.decoded()) {
    a.reply(iamsys::ListGroupsForUser(a.ctx, a.auth, marker, max, user), iamsys::NewListGroupsForUserResponse);
  }
}

// Takes group and user in the same order as AddUserToGroup.
void removeUserFromGroupBody(action& a) {
  auto group = a.args.text("GroupName");
  auto user = a.args.text("UserName");
  if (a.decoded()) a.done(iamsys::RemoveUserFromGroup(a.ctx, a.auth, group, user));
}

// --- Access keys

void createAccessKeyBody(action& a) {
  // The new key reaches the client only through this reply, built from the operation's output.
  auto user = a.args.text("UserName");
  if (a.decoded()) a.reply(iamsys::CreateAccessKey(a.ctx, a.auth, user), iamsys::NewCreateAccessKeyResponse);
}

// The key id comes before the user, both as text, so a swap would go unnoticed by the compiler.
void deleteAccessKeyBody(action& a) {
  auto key = a.args.text("AccessKeyId");
  auto user = a.args.text("UserName");
  if (a.decoded()) a.done(iamsys::DeleteAccessKey(a.ctx, a.auth, key, user));
}

void listAccessKeysBody(action& a) {
  auto marker = a.args.text("Marker");
  auto max = a.args.number("MaxItems");
  auto user = a.args.text("UserName");
  if (a.decoded()) a.reply(iamsys::ListAccessKeys(a.ctx, a.auth, marker, max, user), iamsys::NewListAccessKeysResponse);
}

// The status is passed on as text; which values are allowed is not decided here, so an odd one
// does not give the parse code.
void updateAccessKeyBody(action& a) {
  auto key = a.args.text("AccessKeyId");
  auto status = a.args.text("Status");
  auto user = a.args.text("UserName");
  if (a.decoded()) a.done(iamsys::UpdateAccessKey(a.ctx, a.auth, key, status, user));
}

// --- Login profiles

void createLoginProfileBody(action& a) {
  auto password = a.args.text("Password");
  // Read with optionalFlag, where SetAsDefault and OnlyAttached use flag. The result goes to the
  // operation untouched, so replacing one reader with the other would change what the operation is
  // told.
  auto reset = a.args.optionalFlag("PasswordResetRequired");
  auto user = a.args.text("UserName");
  if (a.decoded()) {
    a.reply(iamsys::CreateLoginProfile(a.ctx, a.auth, password, reset, user), iamsys::NewCreateLoginProfileResponse);
  }
}

void getLoginProfileBody(action& a) {
  auto user = a.args.text("UserName");
  if (a.decoded()) a.reply(iamsys::GetLoginProfile(a.ctx, a.auth, user), iamsys::NewGetLoginProfileResponse);
}

// Reads the same three fields as CreateLoginProfile, but the operation gives only a code, so
// success is an empty result.
void updateLoginProfileBody(action& a) {
  auto password = a.args.text("Password");
  auto reset = a.args.optionalFlag("PasswordResetRequired");
  auto user = a.args.text("UserName");
  if (a.decoded()) a.done(iamsys::UpdateLoginProfile(a.ctx, a.auth, password, reset, user));
}

void deleteLoginProfileBody(action& a) {
  auto user = a.args.text("UserName");
  if (a.decoded()) a.done(iamsys::DeleteLoginProfile(a.ctx, a.auth, user));
}

// No UserName is read: the operation can tell whose password to change only from auth and the
// context. The new password goes before the old one, and swapping them would still compile.
void changePasswordBody(action& a) {
  auto newPassword = a.args.text("NewPassword");
  auto oldPassword = a.args.text("OldPassword");
  if (a.decoded()) a.done(iamsys::ChangePassword(a.ctx, a.auth, newPassword, oldPassword));
}

// --- Groups

void createGroupBody(action& a) {
  auto group = a.args.text("GroupName");
  auto path = a.args.text("Path");
  if (a.decoded()) a.reply(iamsys::CreateGroup(a.ctx, a.auth, group, path), iamsys::NewCreateGroupResponse);
}

// The group comes before the paging arguments here, while ListGroupPolicies takes it after them.
void getGroupBody(action& a) {
  auto group = a.args.text("GroupName");
  auto marker = a.args.text("Marker");
  auto max = a.args.number("MaxItems");
  if (a.decoded()) a.reply(iamsys::GetGroup(a.ctx, a.auth, group, marker, max), iamsys::GetGroupResponse);
}

void listGroupsBody(action& a) {
  auto marker = a.args.text("Marker");
  auto max = a.args.number("MaxItems");
  auto prefix = a.args.text("PathPrefix");
  if (a.decoded()) a.reply(iamsys::ListGroups(a.ctx, a.auth, marker, max, prefix), iamsys::NewListGroupsResponse);
}

// The group to change comes first, then its new name and new path. All three are text, so only the
// order keeps the current name apart from the new one.
void updateGroupBody(action& a) {
  auto group = a.args.text("GroupName");
  auto newName = a.args.text("NewGroupName");
  auto newPath = a.args.text("NewPath");
  if (a.decoded()) a.done(iamsys::UpdateGroup(a.ctx, a.auth, group, newName, newPath));
}

void deleteGroupBody(action& a) {
  auto group = a.args.text("GroupName");
  if (a.decoded()) a.done(iamsys::DeleteGroup(a.ctx, a.auth, group));
}

// Group, document, policy: the target leads here, but in PutUserPolicy it comes last.
void putGroupPolicyBody(action& a) {
  auto group = a.args.text("GroupName");
  auto doc = a.args.text("PolicyDocument");
  auto policy = a.args.text("PolicyName");
  if (a.decoded()) a.done(iamsys::PutGroupPolicy(a.ctx, a.auth, group, doc, policy));
}

// The lookup needs both names, group first; DeleteGroupPolicy takes the same pair in the same
// order.
void getGroupPolicyBody(action& a) {
  auto group = a.args.text("GroupName");
  auto policy = a.args.text("PolicyName");
  if (a.decoded()) a.reply(iamsys::GetGroupPolicy(a.ctx, a.auth, group, policy), iamsys::GetGroupPolicyResponse);
}

void deleteGroupPolicyBody(action& a) {
  auto group = a.args.text("GroupName");
  auto policy = a.args.text("PolicyName");
  if (a.decoded()) a.done(iamsys::DeleteGroupPolicy(a.ctx, a.auth, group, policy));
}

void listGroupPoliciesBody(action& a) {
  auto marker = a.args.text("Marker");
  auto max = a.args.number("MaxItems");
  auto group = a.args.text("GroupName");
  if (a.decoded()) {
    // Passes the name ListGroupPolicies to the builder it shares with the user listing.
    a.replyNamed(iamsys::ListGroupPolicies(a.ctx, a.auth, marker, max, group), iamsys::ListEmbeddedPoliciesResponse);
  }
}

// --- Managed policies

void createPolicyBody(action& a) {
  // Four texts in a row go to CreatePolicy, so keep the reads and the call in step when adding an
  // argument.
  auto description = a.args.text("Description");
  auto path = a.args.text("Path");
  auto doc = a.args.text("PolicyDocument");
  auto policy = a.args.text("PolicyName");
  if (a.decoded()) {
    a.reply(iamsys::CreatePolicy(a.ctx, a.auth, description, path, doc, policy), iamsys::NewCreatePolicyResponse);
  }
}

void createPolicyVersionBody(action& a) {
  auto arn = a.args.text("PolicyArn");
  auto doc = a.args.text("PolicyDocument");
  // A flag that does not decode stops the request before any version is created.
  auto setDefault = a.args.flag("SetAsDefault");
  if (a.decoded()) {
    // PolicyVersionResponse also serves GetPolicyVersion, hence the named reply.
    a.replyNamed(iamsys::CreatePolicyVersion(a.ctx, a.auth, arn, doc, setDefault), iamsys::PolicyVersionResponse);
  }
}

void deletePolicyBody(action& a) {
  auto arn = a.args.text("PolicyArn");
  if (a.decoded()) a.done(iamsys::DeletePolicy(a.ctx, a.auth, arn));
}

// Policy first, then version, as in the get and set-default calls for versions.
void deletePolicyVersionBody(action& a) {
  auto arn = a.args.text("PolicyArn");
  auto version = a.args.text("VersionId");
  if (a.decoded()) a.done(iamsys::DeletePolicyVersion(a.ctx, a.auth, arn, version));
}

void getPolicyBody(action& a) {
  auto arn = a.args.text("PolicyArn");
  if (a.decoded()) a.reply(iamsys::GetPolicy(a.ctx, a.auth, arn), iamsys::NewGetPolicyResponse);
}

void getPolicyVersionBody(action& a) {
  auto arn = a.args.text("PolicyArn");
  auto version = a.args.text("VersionId");
  if (a.decoded()) a.replyNamed(iamsys::GetPolicyVersion(a.ctx, a.auth, arn, version), iamsys::PolicyVersionResponse);
}

// Number and flag are converted here, while the usage filter and scope stay text and are left to
// ListPolicies to judge. Prefix, usage and scope stand next to each other as text in the call, so
// their order needs care.
void listPoliciesBody(action& a) {
  auto marker = a.args.text("Marker");
  auto max = a.args.number("MaxItems");
  auto onlyAttached = a.args.flag("OnlyAttached");
  auto prefix = a.args.text("PathPrefix");
  auto usage = a.args.text("PolicyUsageFilter");
  auto scope = a.args.text("Scope");
  if (a.decoded()) {
    a.reply(iamsys::ListPolicies(a.ctx, a.auth, marker, max, onlyAttached, prefix, usage, scope),
            iamsys::NewListPoliciesResponse);
  }
}

// Though its builder's name has no New in front, it takes only the output and the request id, so
// reply() is right here.
void listPolicyVersionsBody(action& a) {
  auto marker = a.args.text("Marker");
  auto max = a.args.number("MaxItems");
  auto arn = a.args.text("PolicyArn");
  if (a.decoded()) {
    a.reply(iamsys::ListPolicyVersions(a.ctx, a.auth, marker, max, arn), iamsys::ListPolicyVersionsResponse);
  }
}

// Changes which version is the default and returns no output, so success is the empty result.
void setDefaultPolicyVersionBody(action& a) {
  auto arn = a.args.text("PolicyArn");
  auto version = a.args.text("VersionId");
  if (a.decoded()) a.done(iamsys::SetDefaultPolicyVersion(a.ctx, a.auth, arn, version));
}

void listEntitiesForPolicyBody(action& a) {
  auto filter = a.args.text("EntityFilter");
  auto marker = a.args.text("Marker");
  auto max = a.args.number("MaxItems");
  auto prefix = a.args.text("PathPrefix");
  auto arn = a.args.text("PolicyArn");
  auto usage = a.args.text("PolicyUsageFilter");
  if (a.decoded()) {
    // The ARN sits between the path prefix and the usage filter, all three of them text; a
    // misplaced one would compile and filter on the wrong value.
    a.reply(iamsys::ListEntitiesForPolicy(a.ctx, a.auth, filter, marker, max, prefix, arn, usage),
            iamsys::ListEntitiesForPolicyResponse);
  }
}

// --- Attachments

void attachGroupPolicyBody(action& a) {
  auto group = a.args.text("GroupName");
  auto arn = a.args.text("PolicyArn");
  if (a.decoded()) a.done(iamsys::AttachGroupPolicy(a.ctx, a.auth, group, arn));
}

// ARN first, then user. DetachUserPolicy below takes the user first, so the two calls must not be
// copied from each other without turning the arguments round.
void attachUserPolicyBody(action& a) {
  auto arn = a.args.text("PolicyArn");
  auto user = a.args.text("UserName");
  if (a.decoded()) a.done(iamsys::AttachUserPolicy(a.ctx, a.auth, arn, user));
}

// Unlike the user pair, attach and detach for groups agree on the order: group, then ARN.
void detachGroupPolicyBody(action& a) {
  auto group = a.args.text("GroupName");
  auto arn = a.args.text("PolicyArn");
  if (a.decoded()) a.done(iamsys::DetachGroupPolicy(a.ctx, a.auth, group, arn));
}

// User first, the reverse of AttachUserPolicy.
void detachUserPolicyBody(action& a) {
  auto user = a.args.text("UserName");
  auto arn = a.args.text("PolicyArn");
  if (a.decoded()) a.done(iamsys::DetachUserPolicy(a.ctx, a.auth, user, arn));
}

// The group leads the call, ahead of marker, limit and prefix; the user listing below puts its
// user at the end.
void listAttachedGroupPoliciesBody(action& a) {
  auto group = a.args.text("GroupName");
  auto marker = a.args.text("Marker");
  auto max = a.args.number("MaxItems");
  auto prefix = a.args.text("PathPrefix");
  if (a.decoded()) {
    // One builder serves the group and the user listing, and the name passed along marks which one
    // is answered.
    a.replyNamed(iamsys::ListAttachedGroupPolicies(a.ctx, a.auth, group, marker, max, prefix),
                 iamsys::ListAttachedPoliciesResponse);
  }
}

void listAttachedUserPoliciesBody(action& a) {
  auto marker = a.args.text("Marker");
  auto max = a.args.number("MaxItems");
  auto prefix = a.args.text("PathPrefix");
  auto user = a.args.text("UserName");
  if (a.decoded()) {
    a.replyNamed(iamsys::ListAttachedUserPolicies(a.ctx, a.auth, marker, max, prefix, user),
                 iamsys::ListAttachedPoliciesResponse);
  }
}

// The last argument is the code answered when the arguments do not decode. The codes run from 84
// to 133, each used once, but not in step with the names: GetPolicy has 103 and GetLoginProfile
// 104. A new action needs its own code, or clients could not tell its decoding failures from
// another's.
IAM_HANDLER(addUserToGroupHandler, addUserToGroupBody, "AddUserToGroup", 84)
IAM_HANDLER(attachGroupPolicyHandler, attachGroupPolicyBody, "AttachGroupPolicy", 85)
IAM_HANDLER(attachUserPolicyHandler, attachUserPolicyBody, "AttachUserPolicy", 86)
IAM_HANDLER(changePasswordHandler, changePasswordBody, "ChangePassword", 87)
IAM_HANDLER(createAccessKeyHandler, createAccessKeyBody, "CreateAccessKey", 88)
IAM_HANDLER(createGroupHandler, createGroupBody, "CreateGroup", 89)
IAM_HANDLER(createLoginProfileHandler, createLoginProfileBody, "CreateLoginProfile", 90)
IAM_HANDLER(createPolicyHandler, createPolicyBody, "CreatePolicy", 91)
IAM_HANDLER(createPolicyVersionHandler, createPolicyVersionBody, "CreatePolicyVersion", 121)
IAM_HANDLER(createUserHandler, createUserBody, "CreateUser", 92)
IAM_HANDLER(deleteAccessKeyHandler, deleteAccessKeyBody, "DeleteAccessKey", 93)
IAM_HANDLER(deleteGroupHandler, deleteGroupBody, "DeleteGroup", 94)
IAM_HANDLER(deleteGroupPolicyHandler, deleteGroupPolicyBody, "DeleteGroupPolicy", 95)
IAM_HANDLER(deleteLoginProfileHandler, deleteLoginProfileBody, "DeleteLoginProfile", 105)
IAM_HANDLER(deletePolicyHandler, deletePolicyBody, "DeletePolicy", 96)
IAM_HANDLER(deletePolicyVersionHandler, deletePolicyVersionBody, "DeletePolicyVersion", 124)
IAM_HANDLER(deleteUserHandler, deleteUserBody, "DeleteUser", 97)
IAM_HANDLER(deleteUserPermissionsBoundaryHandler, deleteUserPermissionsBoundaryBody, "DeleteUserPermissionsBoundary",
            130)
IAM_HANDLER(deleteUserPolicyHandler, deleteUserPolicyBody, "DeleteUserPolicy", 98)
IAM_HANDLER(detachGroupPolicyHandler, detachGroupPolicyBody, "DetachGroupPolicy", 99)
IAM_HANDLER(detachUserPolicyHandler, detachUserPolicyBody, "DetachUserPolicy", 100)
IAM_HANDLER(getGroupHandler, getGroupBody, "GetGroup", 101)
IAM_HANDLER(getGroupPolicyHandler, getGroupPolicyBody, "GetGroupPolicy", 102)
IAM_HANDLER(getLoginProfileHandler, getLoginProfileBody, "GetLoginProfile", 104)
IAM_HANDLER(getPolicyHandler, getPolicyBody, "GetPolicy", 103)
IAM_HANDLER(getPolicyVersionHandler, getPolicyVersionBody, "GetPolicyVersion", 122)
IAM_HANDLER(getUserHandler, getUserBody, "GetUser", 106)
IAM_HANDLER(getUserPolicyHandler, getUserPolicyBody, "GetUserPolicy", 107)
IAM_HANDLER(listAccessKeysHandler, listAccessKeysBody, "ListAccessKeys", 126)
IAM_HANDLER(listAttachedGroupPoliciesHandler, listAttachedGroupPoliciesBody, "ListAttachedGroupPolicies", 128)
IAM_HANDLER(listAttachedUserPoliciesHandler, listAttachedUserPoliciesBody, "ListAttachedUserPolicies", 127)
IAM_HANDLER(listEntitiesForPolicyHandler, listEntitiesForPolicyBody, "ListEntitiesForPolicy", 108)
IAM_HANDLER(listGroupPoliciesHandler, listGroupPoliciesBody, "ListGroupPolicies", 113)
IAM_HANDLER(listGroupsHandler, listGroupsBody, "ListGroups", 109)
IAM_HANDLER(listGroupsForUserHandler, listGroupsForUserBody, "ListGroupsForUser", 110)
IAM_HANDLER(listPoliciesHandler, listPoliciesBody, "ListPolicies", 111)
IAM_HANDLER(listPolicyVersionsHandler, listPolicyVersionsBody, "ListPolicyVersions", 125)
IAM_HANDLER(listUserPoliciesHandler, listUserPoliciesBody, "ListUserPolicies", 112)
IAM_HANDLER(listUsersHandler, listUsersBody, "ListUsers", 114)
IAM_HANDLER(putGroupPolicyHandler, putGroupPolicyBody, "PutGroupPolicy", 115)
IAM_HANDLER(putUserPermissionsBoundaryHandler, putUserPermissionsBoundaryBody, "PutUserPermissionsBoundary", 129)
IAM_HANDLER(putUserPolicyHandler, putUserPolicyBody, "PutUserPolicy", 116)
IAM_HANDLER(removeUserFromGroupHandler, removeUserFromGroupBody, "RemoveUserFromGroup", 117)
IAM_HANDLER(setDefaultPolicyVersionHandler, setDefaultPolicyVersionBody, "SetDefaultPolicyVersion", 123)
IAM_HANDLER(tagUserHandler, tagUserBody, "TagUser", 131)
IAM_HANDLER(untagUserHandler, untagUserBody, "UntagUser", 132)
IAM_HANDLER(updateAccessKeyHandler, updateAccessKeyBody, "UpdateAccessKey", 118)
IAM_HANDLER(updateGroupHandler, updateGroupBody, "UpdateGroup", 119)
IAM_HANDLER(updateLoginProfileHandler, updateLoginProfileBody, "UpdateLoginProfile", 120)
IAM_HANDLER(updateUserHandler, updateUserBody, "UpdateUser", 133)

#undef IAM_HANDLER

}  // namespace

// The way from an action's name to its handler: the handlers have internal linkage, so one without
// a row cannot be reached from other files. Keys are compared exactly, case included, and
// std::less<> lets a lookup use a string view without building a string. Nothing ties a key to the
// name given to IAM_HANDLER, so keep the two equal by hand. The order of the rows does not matter,
// and a repeated key would be dropped silently.
const std::map<std::string, actionHandler, std::less<>> iamActionHandlers = {
    {"AddUserToGroup", addUserToGroupHandler},
    {"AttachGroupPolicy", attachGroupPolicyHandler},
    {"AttachUserPolicy", attachUserPolicyHandler},
    {"ChangePassword", changePasswordHandler},
    {"CreateAccessKey", createAccessKeyHandler},
    {"CreateGroup", createGroupHandler},
    {"CreateLoginProfile", createLoginProfileHandler},
    {"CreatePolicy", createPolicyHandler},
    {"CreatePolicyVersion", createPolicyVersionHandler},
    {"CreateUser", createUserHandler},
    {"DeleteAccessKey", deleteAccessKeyHandler},
    {"DeleteGroup", deleteGroupHandler},
    {"DeleteGroupPolicy", deleteGroupPolicyHandler},
    {"DeletePolicy", deletePolicyHandler},
    {"DeletePolicyVersion", deletePolicyVersionHandler},
    {"DeleteUser", deleteUserHandler},
    {"DeleteUserPolicy", deleteUserPolicyHandler},
    {"DetachGroupPolicy", detachGroupPolicyHandler},
    {"DetachUserPolicy", detachUserPolicyHandler},
    {"GetGroup", getGroupHandler},
    {"GetGroupPolicy", getGroupPolicyHandler},
    {"GetPolicy", getPolicyHandler},
    {"GetPolicyVersion", getPolicyVersionHandler},
    {"GetUser", getUserHandler},
    {"GetUserPolicy", getUserPolicyHandler},
    {"ListAccessKeys", listAccessKeysHandler},
    {"ListAttachedGroupPolicies", listAttachedGroupPoliciesHandler},
    {"ListAttachedUserPolicies", listAttachedUserPoliciesHandler},
    {"ListEntitiesForPolicy", listEntitiesForPolicyHandler},
    {"ListGroupPolicies", listGroupPoliciesHandler},
    {"ListGroups", listGroupsHandler},
    {"ListGroupsForUser", listGroupsForUserHandler},
    {"ListPolicies", listPoliciesHandler},
    {"ListPolicyVersions", listPolicyVersionsHandler},
    {"ListUserPolicies", listUserPoliciesHandler},
    {"ListUsers", listUsersHandler},
    {"PutGroupPolicy", putGroupPolicyHandler},
    {"PutUserPolicy", putUserPolicyHandler},
    {"RemoveUserFromGroup", removeUserFromGroupHandler},
    {"SetDefaultPolicyVersion", setDefaultPolicyVersionHandler},
    {"TagUser", tagUserHandler},
    {"UntagUser", untagUserHandler},
    {"UpdateAccessKey", updateAccessKeyHandler},
    {"UpdateGroup", updateGroupHandler},
    {"UpdateLoginProfile", updateLoginProfileHandler},
    {"UpdateUser", updateUserHandler},
    {"PutUserPermissionsBoundary", putUserPermissionsBoundaryHandler},
    {"DeleteUserPermissionsBoundary", deleteUserPermissionsBoundaryHandler},
    {"GetLoginProfile", getLoginProfileHandler},
    {"DeleteLoginProfile", deleteLoginProfileHandler},
};

}  // namespace vorerero::bridge::iamapi
