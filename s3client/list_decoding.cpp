/*
 * Turns the XML of listing replies into records and runs listing bodies on threads that feed a
 * queue. Each decoder works on one node, and a time or number that does not convert ends the
 * decoding of that object with an error. Keys and prefixes are copied as they stand in the reply,
 * so the caller passes them through decodeS3Name afterwards, with the encoding type the reply
 * states. The template body of startListing is kept here, which ties it to the item types
 * instantiated at the end.
 */
#include "s3client/list_decoding.h"

#include <thread>

#include "s3client/operation_helpers.h"
#include "s3client/pkg/http/url.h"
#include "s3client/xml_decoder.h"

namespace s3client {

using vorerero::Result;
using vorerero::Unexpected;

Result<std::string> decodeS3Name(std::string_view name, std::string_view encodingType) {
  if (encodingType != "url") return std::string(name);
  return http::QueryUnescape(name);
}

s3client::Owner decodeOwner(const pugi::xml_node& node) {
  pugi::xml_node owner = childNode(node, "Owner");
  return s3client::Owner{.DisplayName = childText(owner, "DisplayName"), .ID = childText(owner, "ID")};
}

Result<ObjectInfo> decodeListedObject(const pugi::xml_node& node) {
  ObjectInfo info;
  info.Key = childText(node, "Key");
  info.ETag = childText(node, "ETag");
  VORERERO_TRY(info.LastModified, childTime(node, "LastModified"));
  VORERERO_TRY(info.Size, childInt(node, "Size"));
  info.ContentType = childText(node, "ContentType");
  info.StorageClass = childText(node, "StorageClass");
  info.Owner = decodeOwner(node);
  info.VersionID = childText(node, "VersionId");
  info.IsLatest = childBool(node, "IsLatest");
  info.ReplicationStatus = childText(node, "ReplicationStatus");
  if (pugi::xml_node meta = childNode(node, "UserMetadata")) {
    for (auto& [k, v] : UnmarshalStringMap(meta)) info.UserMetadata[k] = v;
  }
  return info;
}

std::vector<CommonPrefix> decodeCommonPrefixes(const pugi::xml_node& page) {
  std::vector<CommonPrefix> out;
  for (const pugi::xml_node& p : childNodes(page, "CommonPrefixes")) out.push_back({childText(p, "Prefix")});
  return out;
}

ErrorResponse errNoWayForward(std::string_view what) {
  return ErrorResponse{.Code = "NotImplemented",
                       .Message = "Truncated response should have " + std::string(what) + " set"};
}

template <class T>
Queue<T> startListing(std::function<void(vorerero::Chan<T>&)> body) {
  auto queue = std::make_shared<vorerero::Chan<T>>(1);
  // The thread is detached, so nobody joins it. Task and consumer both hold the queue by
  // shared_ptr, and whichever lets go last frees it.
  std::thread([queue, body = std::move(body)] {
    body(*queue);
    queue->Close();
  }).detach();
  return queue;
}

// A further item type needs its own line here, or its callers fail to link.
template Queue<ObjectInfo> startListing(std::function<void(vorerero::Chan<ObjectInfo>&)>);
template Queue<ObjectMultipartInfo> startListing(std::function<void(vorerero::Chan<ObjectMultipartInfo>&)>);
template Queue<RemoveObjectError> startListing(std::function<void(vorerero::Chan<RemoveObjectError>&)>);

}  // namespace s3client
