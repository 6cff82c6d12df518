// An object's access-control list, and the request headers that express it.
#include "s3client/object_acl.h"

#include <map>

#include "s3client/client.h"
#include "s3client/operation_helpers.h"

namespace s3client {

namespace {

// Turns an object's access-control list into fields of an ObjectInfo. GetObjectACL fetches the ACL
// document, parses it into an accessControlPolicy, then stats the same object and merges the two
// results. The policy is the only thing passed between the helpers: one tries to reduce its grants
// to a canned name, the other spells them out as headers when no name fits. A failure at any step
// returns the error and no partial ObjectInfo.
constexpr const char* kAllUsers = "http://acs.amazonaws.com/groups/global/AllUsers";
constexpr const char* kAuthenticatedUsers = "http://acs.amazonaws.com/groups/global/AuthenticatedUsers";

}  // namespace

Result<accessControlPolicy> parseAccessControlPolicy(const pugi::xml_document& doc) {
  accessControlPolicy acl;
  const pugi::xml_node root = doc.document_element();
  const pugi::xml_node owner = childNode(root, "Owner");
  acl.Owner = {.DisplayName = childText(owner, "DisplayName"), .ID = childText(owner, "ID")};
  // Grants with an unknown permission or empty grantee fields are kept too, because getCannedACL
  // chooses its tests by the number of grants.
  for (const pugi::xml_node& g : childNodes(childNode(root, "AccessControlList"), "Grant")) {
    const pugi::xml_node grantee = childNode(g, "Grantee");
    acl.Grants.push_back({.Grantee = {.ID = childText(grantee, "ID"),
                                      .DisplayName = childText(grantee, "DisplayName"),
                                      .URI = childText(grantee, "URI")},
                          .Permission = childText(g, "Permission")});
  }
  return acl;
}

std::string getCannedACL(const accessControlPolicy& acl) {
  const auto& grants = acl.Grants;
  if (grants.size() == 1) {
    if (grants[0].Grantee.URI.empty() && grants[0].Permission == "FULL_CONTROL") return "private";
  } else if (grants.size() == 2) {
    // The first grant that passes a test decides. With an owner's FULL_CONTROL followed by READ
    // for kAllUsers, the first grant passes none and the second gives "public-read".
    for (const auto& g : grants) {
      if (g.Grantee.URI == kAuthenticatedUsers && g.Permission == "READ") return "authenticated-read";
      if (g.Grantee.URI == kAllUsers && g.Permission == "READ") return "public-read";
      if (g.Permission == "READ" && g.Grantee.ID == acl.Owner.ID) return "bucket-owner-read";
    }
  } else if (grants.size() == 3) {
    for (const auto& g : grants) {
      if (g.Grantee.URI == kAllUsers && g.Permission == "WRITE") return "public-read-write";
    }
  }
  return "";
}

http::Header getAmzGrantACL(const accessControlPolicy& acl) {
  static const std::map<std::string, std::string, std::less<>> kHeaders = {
      {"READ", "X-Amz-Grant-Read"},
      {"WRITE", "X-Amz-Grant-Write"},
      {"READ_ACP", "X-Amz-Grant-Read-Acp"},
      {"WRITE_ACP", "X-Amz-Grant-Write-Acp"},
      {"FULL_CONTROL", "X-Amz-Grant-Full-Control"},
  };
  http::Header out;
  for (const auto& g : acl.Grants) {
    // Grants sharing a permission add values under one header: READ for a and b gives
    // X-Amz-Grant-Read the values "id=a" and "id=b".
    if (auto it = kHeaders.find(g.Permission); it != kHeaders.end()) out[it->second].push_back("id=" + g.Grantee.ID);
  }
  return out;
}

Result<ObjectInfo> Client::GetObjectACL(const Context& ctx, const std::string& bucket, const std::string& object) {
  requestMetadata m;
  m.BucketName = bucket;
  m.ObjectName = object;
  m.QueryValues["acl"] = {""};
  VORERERO_TRY(http::Response resp, executeMethod(ctx, "GET", m));
  // Set up before the status check, so that the error returns below are covered as well.
  replyGuard guard(&resp);
  if (resp.StatusCode != 200) return vorerero::Unexpected(httpRespToErrorResponse(&resp, bucket, object));
  pugi::xml_document doc;
  VORERERO_RETURN_IF_ERROR(xmlDecoder(*resp.Body, doc));
  VORERERO_TRY(const accessControlPolicy acl, parseAccessControlPolicy(doc));

  VORERERO_TRY(ObjectInfo info, statObject(ctx, bucket, object, GetObjectOptions{}));
  info.Owner.DisplayName = acl.Owner.DisplayName;
  info.Owner.ID = acl.Owner.ID;
  for (const auto& g : acl.Grants) info.Grant.push_back(g);
  // The metadata gets either the canned name or the grant headers, while info.Grant holds the full
  // list in both cases.
  if (const std::string canned = getCannedACL(acl); !canned.empty()) {
    info.Metadata["X-Amz-Acl"].push_back(canned);
  } else {
    for (auto& [name, values] : getAmzGrantACL(acl)) info.Metadata[name] = std::move(values);
  }
  return info;
}

}  // namespace s3client
