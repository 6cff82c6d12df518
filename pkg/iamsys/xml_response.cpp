/*
 * Builds the XML bodies of IAM replies from the operations' output structs. Helpers such as user
 * and group write the fields of one entity without an enclosing element, so the same code serves a
 * single result and a list member. Each builder fills a local writer, and make moves its text into
 * a Response along with the operation name and request ID. Encode later wraps that text in the
 * envelope, taking the outer element names from the operation. Errors skip Response and become a
 * finished document at once.
 */
#include "pkg/iamsys/xml_response.h"

#include <fmt/format.h>

#include "pkg/base/utc_time.h"
#include "pkg/xml/writer.h"

namespace vorerero::iamsys {

namespace {

// The fluent form the responses below are written in, over the replies'
// writer with IAM's escaping.
class writer {
 public:
  // Returns the writer itself, as its neighbours do, so calls chain. Elements come out in the
  // order of the calls, which makes the order of a chain part of the reply format.
  writer& text(std::string_view name, std::string_view v) {
    x_.Text(name, v);
    return *this;
  }
  writer& textOmitEmpty(std::string_view name, std::string_view v) {
    x_.TextOmitEmpty(name, v);
    return *this;
  }
  writer& boolean(std::string_view name, bool v) {
    x_.Bool(name, v);
    return *this;
  }
  writer& integer(std::string_view name, int64_t v) {
    x_.Int(name, v);
    return *this;
  }
  writer& open(std::string_view name) {
    x_.Open(name);
    return *this;
  }
  writer& close(std::string_view name) {
    x_.Close(name);
    return *this;
  }
  // <name><member>...</member>...</name>, also when empty.
  template <class T, class F>
  writer& members(std::string_view name, const std::vector<T>& list, F each) {
    // The callback writes only what goes inside one member, since the member element is opened and
    // closed here. Adding its own wrapper would nest a second level.
    open(name);
    for (const T& e : list) {
      open("member");
      each(*this, e);
      close("member");
    }
    return close(name);
  }
  writer& chars(std::string_view v) {
    x_.CharData(v);
    return *this;
  }
  // The marker is written through text, not textOmitEmpty, and without looking at truncated. Where
  // the pair stands relative to the list is up to the caller and differs between replies.
  writer& page(bool truncated, const std::string& marker) {
    return boolean("IsTruncated", truncated).text("Marker", marker);
  }
  // Called last, once every opened element has been closed.
  std::string take() { return x_.take(); }

 private:
  // The escaping is fixed here, so results, metadata and errors are all escaped alike.
  xml::Writer x_{xml::Escaping::kMarkup};
};

void user(writer& w, const UserOutput& u) {
  w.text("Arn", u.Arn).text("CreateDate", DateText(u.CreateDate));
  // A missing time and a default TimePoint both leave the element out. Without the second test
  // DateText would print the year 0001 for a password that has no recorded use.
  if (u.PasswordLastUsed && *u.PasswordLastUsed != TimePoint())
    w.text("PasswordLastUsed", DateText(*u.PasswordLastUsed));
  w.text("Path", u.Path);
  if (u.PermissionsBoundary) {
    w.open("PermissionsBoundary")
        .textOmitEmpty("PermissionsBoundaryArn", u.PermissionsBoundary->Arn)
        .textOmitEmpty("PermissionsBoundaryType", u.PermissionsBoundary->Type)
        .close("PermissionsBoundary");
  }
  // An absent list and an empty one both give no Tags element. The test is needed because members
  // would write the element even for an empty list.
  if (u.Tags && !u.Tags->empty()) {
    w.members("Tags", *u.Tags,
              [](writer& w, const TagOutput& t) { w.textOmitEmpty("Key", t.Key).textOmitEmpty("Value", t.Value); });
  }
  w.text("UserId", u.UserID).text("UserName", u.UserName);
}

void group(writer& w, const GroupOutput& g) {
  w.text("Arn", g.Arn)
      .text("CreateDate", DateText(g.CreateDate))
      .text("GroupId", g.GroupID)
      .text("GroupName", g.GroupName)
      .text("Path", g.Path);
}

// Writes the full description of a managed policy, used both for a single policy and for each
// member of the policy list. A field added here shows up in both.
void policy(writer& w, const PolicyOutput& p) {
  w.text("Arn", p.Arn)
      .integer("AttachmentCount", p.AttachmentCount)
      .text("CreateDate", DateText(p.CreateDate))
      .text("DefaultVersionId", p.DefaultVersionID)
      .text("Description", p.Description)
      .boolean("IsAttachable", p.IsAttachable)
      .text("Path", p.Path)
      .integer("PermissionsBoundaryUsageCount", p.PermissionsBoundaryUsageCount)
      .text("PolicyId", p.PolicyID)
      .text("PolicyName", p.PolicyName)
      .text("UpdateDate", DateText(p.UpdateDate));
}

void version(writer& w, const PolicyVersionOutput& v) {
  w.text("CreateDate", DateText(v.CreateDate))
      .textOmitEmpty("Document", v.Document)
      .boolean("IsDefaultVersion", v.IsDefaultVersion)
      .text("VersionId", v.VersionID);
}

std::string status(bool active) { return active ? "Active" : "Inactive"; }

// Empties the writer into the result, so nothing should be written to it afterwards. The true
// marks that a result exists, which makes Encode write the Result element even around empty text.
Response make(std::string operation, writer& w, const std::string& requestID) {
  return Response{std::move(operation), w.take(), true, requestID};
}

// Shared by the create and get replies, which differ only in the operation name.
Response loginProfile(const std::string& operation, const LoginProfileOutput& out, const std::string& requestID) {
  writer w;
  w.open("LoginProfile")
      .text("CreateDate", DateText(out.CreateDate))
      .boolean("PasswordResetRequired", out.PasswordResetRequired)
      .text("UserName", out.UserName)
      .close("LoginProfile");
  return make(operation, w, requestID);
}

// Shared by the two group listings. Here the paging fields follow the list.
Response groupsList(const std::string& operation, const ListGroupsOutput& out, const std::string& requestID) {
  writer w;
  w.members("Groups", out.Groups, group).page(out.IsTruncated, out.Marker);
  return make(operation, w, requestID);
}

}  // namespace

std::string DateText(TimePoint t) {
  // A default TimePoint stands for "no time" and prints as this fixed text instead of whatever
  // instant the clock's zero falls on.
  if (t == TimePoint()) return "0001-01-01T00:00:00Z";
  return RFC3339UTC(t);
}

// For the operation "GetUser" the root is GetUserResponse, holding GetUserResult and then
// ResponseMetadata with the request ID. Operation is put into the element names as it is, so it
// must be a valid XML name.
std::string Response::Encode() const {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += fmt::format("<{}Response xmlns=\"{}\">", Operation, kIAMXMLNamespace);
  // Result is already escaped XML and is inserted as it stands; escaping it again would turn its
  // elements into text. It is an argument and not part of the format string, so braces in a policy
  // document come through unchanged.
  if (HasResult) out += fmt::format("<{0}Result>{1}</{0}Result>", Operation, Result);
  // The request ID still needs escaping, so this part goes through a writer of its own.
  writer w;
  w.open("ResponseMetadata").text("RequestId", RequestID).close("ResponseMetadata");
  out += w.take();
  out += fmt::format("</{}Response>", Operation);
  return out;
}

Response NewCreateUserResponse(const CreateUserOutput& out, const std::string& requestID) {
  writer w;
  w.open("User");
  user(w, out);
  w.close("User");
  return make("CreateUser", w, requestID);
}

Response NewGetUserResponse(const GetUserOutput& out, const std::string& requestID) {
  Response r = NewCreateUserResponse(out, requestID);
  // Changing the name is enough, because the stored result doesn't contain it: Encode derives the
  // outer elements from Operation only when it runs. This must therefore happen before encoding.
  r.Operation = "GetUser";
  return r;
}

Response NewListUsersResponse(const ListUsersOutput& out, const std::string& requestID) {
  writer w;
  // The user helper fits as the callback, since it takes a writer and one entry and adds no
  // wrapper.
  w.members("Users", out.Users, user).page(out.IsTruncated, out.Marker);
  return make("ListUsers", w, requestID);
}

Response NewCreateGroupResponse(const CreateGroupOutput& out, const std::string& requestID) {
  writer w;
  w.open("Group");
  group(w, out);
  w.close("Group");
  return make("CreateGroup", w, requestID);
}

Response NewListGroupsResponse(const ListGroupsOutput& out, const std::string& requestID) {
  return groupsList("ListGroups", out, requestID);
}

Response NewListGroupsForUserResponse(const ListGroupsForUserOutput& out, const std::string& requestID) {
  return groupsList("ListGroupsForUser", out, requestID);
}

// The only reply here that carries the secret key. The listing of access keys writes the other
// four fields and leaves it out.
Response NewCreateAccessKeyResponse(const CreateAccessKeyOutput& out, const std::string& requestID) {
  writer w;
  w.open("AccessKey")
      .text("AccessKeyId", out.AccessKeyID)
      .text("CreateDate", DateText(out.CreateDate))
      .text("SecretAccessKey", out.SecretAccessKey)
      .text("Status", status(out.Active))
      .text("UserName", out.UserName)
      .close("AccessKey");
  return make("CreateAccessKey", w, requestID);
}

Response NewListAccessKeysResponse(const ListAccessKeysOutput& out, const std::string& requestID) {
  writer w;
  // The paging fields come before the list here, unlike in the listings of users, groups and
  // policies.
  w.page(out.IsTruncated, out.Marker)
      .members("AccessKeyMetadata", out.AccessKeysMetadata, [](writer& w, const AccessKeyMetadataOutput& k) {
        w.text("AccessKeyId", k.AccessKeyID)
            .text("CreateDate", DateText(k.CreateDate))
            .text("Status", status(k.Active))
            .text("UserName", k.UserName);
      });
  return make("ListAccessKeys", w, requestID);
}

Response NewCreateLoginProfileResponse(const LoginProfileOutput& out, const std::string& requestID) {
  return loginProfile("CreateLoginProfile", out, requestID);
}

Response NewGetLoginProfileResponse(const LoginProfileOutput& out, const std::string& requestID) {
  return loginProfile("GetLoginProfile", out, requestID);
}

Response NewCreatePolicyResponse(const CreatePolicyOutput& out, const std::string& requestID) {
  writer w;
  w.open("Policy");
  policy(w, out);
  w.close("Policy");
  return make("CreatePolicy", w, requestID);
}

Response NewGetPolicyResponse(const GetPolicyOutput& out, const std::string& requestID) {
  Response r = NewCreatePolicyResponse(out, requestID);
  // Works as in NewGetUserResponse: the body is the same and only the operation name differs.
  r.Operation = "GetPolicy";
  return r;
}

Response NewListPoliciesResponse(const ListPoliciesOutput& out, const std::string& requestID) {
  writer w;
  w.members("Policies", out.Policies, policy).page(out.IsTruncated, out.Marker);
  return make("ListPolicies", w, requestID);
}

Response GetGroupResponse(const GetGroupOutput& out, const std::string& requestID) {
  writer w;
  w.open("Group");
  group(w, out.Group);
  // The paging fields belong to the member list, not to the group, so they stand outside the Group
  // element and ahead of Users.
  w.close("Group").page(out.Members.IsTruncated, out.Members.Marker).members("Users", out.Members.Users, user);
  return make("GetGroup", w, requestID);
}

Response GetUserPolicyResponse(const GetUserPolicyOutput& out, const std::string& requestID) {
  writer w;
  w.text("PolicyDocument", out.PolicyDocument).text("PolicyName", out.PolicyName).text("UserName", out.UserName);
  return make("GetUserPolicy", w, requestID);
}

Response GetGroupPolicyResponse(const GetGroupPolicyOutput& out, const std::string& requestID) {
  writer w;
  w.text("GroupName", out.GroupName).text("PolicyDocument", out.PolicyDocument).text("PolicyName", out.PolicyName);
  return make("GetGroupPolicy", w, requestID);
}

Response ListEmbeddedPoliciesResponse(const std::string& operation, const ListEmbeddedPoliciesOutput& out,
                                      const std::string& requestID) {
  writer w;
  // Each member is a bare name with no child elements, so it is written as character data rather
  // than with text, which would need an element name.
  w.members("PolicyNames", out.PolicyNames, [](writer& w, const std::string& n) { w.chars(n); });
  w.page(out.IsTruncated, out.Marker);
  return make(operation, w, requestID);
}

// The caller supplies the operation name, so it decides the outer element names while the
// PolicyVersion body stays the same.
Response PolicyVersionResponse(const std::string& operation, const PolicyVersionOutput& out,
                               const std::string& requestID) {
  writer w;
  w.open("PolicyVersion");
  version(w, out);
  w.close("PolicyVersion");
  return make(operation, w, requestID);
}

Response ListPolicyVersionsResponse(const ListPolicyVersionsOutput& out, const std::string& requestID) {
  writer w;
  w.page(out.IsTruncated, out.Marker).members("Versions", out.Versions, version);
  return make("ListPolicyVersions", w, requestID);
}

Response ListAttachedPoliciesResponse(const std::string& operation, const ListAttachedPoliciesOutput& out,
                                      const std::string& requestID) {
  writer w;
  w.page(out.IsTruncated, out.Marker)
      .members("AttachedPolicies", out.AttachedPoliciesOutputList, [](writer& w, const AttachedPolicyOutput& p) {
        w.text("PolicyArn", p.PolicyArn).text("PolicyName", p.PolicyName);
      });
  return make(operation, w, requestID);
}

Response ListEntitiesForPolicyResponse(const ListEntitiesForPolicyOutput& out, const std::string& requestID) {
  writer w;
  // One pair of paging fields covers all three lists together. Each list element is written even
  // when it has no entries, so a policy attached only to users still shows empty PolicyRoles and
  // PolicyGroups.
  w.page(out.IsTruncated, out.Marker)
      .members("PolicyRoles", out.PolicyRoles,
               [](writer& w, const PolicyRoleOutput& r) { w.text("RoleId", r.RoleID).text("RoleName", r.RoleName); })
      .members(
          "PolicyGroups", out.PolicyGroups,
          [](writer& w, const PolicyGroupOutput& g) { w.text("GroupId", g.GroupID).text("GroupName", g.GroupName); })
      .members("PolicyUsers", out.PolicyUsers,
               [](writer& w, const PolicyUserOutput& u) { w.text("UserId", u.UserID).text("UserName", u.UserName); });
  return make("ListEntitiesForPolicy", w, requestID);
}

// The false makes Encode leave out the Result element entirely, so the reply holds just the
// metadata. Going through make with an unused writer would give an empty Result element instead.
Response EmptyResponse(const std::string& operation, const std::string& requestID) {
  return Response{operation, "", false, requestID};
}

// Returns the complete document, which must not be passed through Encode. The root is
// ErrorResponse whatever the operation was.
std::string ErrorResponse(APIErrorCode c, const std::string& requestID) {
  const ErrorDescriptor& d = GetDescriptor(c);
  writer w;
  w.open("Error").text("Code", d.Code).text("Message", d.Message).close("Error");
  // Here the request ID sits directly under the root, beside Error, and not inside
  // ResponseMetadata as in successful replies. It is left out when there is none.
  if (!requestID.empty()) w.text("RequestId", requestID);
  return fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ErrorResponse xmlns=\"{}\">{}</ErrorResponse>",
                     kIAMXMLNamespace, w.take());
}

}  // namespace vorerero::iamsys
