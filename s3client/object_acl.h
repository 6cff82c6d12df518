// The ACL document of an object and the request headers that express it
// (package-internal; Client::GetObjectACL reads them).
#pragma once

#include <pugixml.hpp>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "s3client/object_info.h"
#include "s3client/pkg/http/header.h"

namespace s3client {

struct accessControlPolicy {
  s3client::Owner Owner;
  std::vector<s3client::Grant> Grants;  // in document order
};

// Reads the Owner and the AccessControlList's grants, whatever the root
// element is named; missing elements leave fields empty.
vorerero::Result<accessControlPolicy> parseAccessControlPolicy(const pugi::xml_document& doc);
// "private", "authenticated-read", "public-read", "bucket-owner-read",
// "public-read-write", or "" when the grants match none.
std::string getCannedACL(const accessControlPolicy& acl);
// One "X-Amz-Grant-*" header per permission, values "id=<grantee ID>" in
// document order; other permissions are skipped.
http::Header getAmzGrantACL(const accessControlPolicy& acl);

}  // namespace s3client
