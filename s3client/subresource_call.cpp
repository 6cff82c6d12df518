/*
 * Turns a subresourceCall into request metadata, sends it through the client and sorts the reply
 * by status. An accepted reply goes back with its body open, for the caller to read with
 * readReplyBody and to close; for another status the reply is closed here and becomes an error.
 * sendSubresourceNoReply closes the accepted reply too.
 */
#include "s3client/subresource_call.h"

#include <algorithm>

#include "s3client/operation_helpers.h"
#include "s3client/utils.h"
#include "s3client/xml_decoder.h"

namespace s3client {

Result<http::Response> sendSubresource(Client& c, const Context& ctx, const std::string& bucket,
                                       const subresourceCall& call) {
  requestMetadata m;
  m.BucketName = bucket;
  m.ObjectName = call.object;
  m.QueryValues[call.key] = {""};
  if (!call.versionID.empty()) m.QueryValues["versionId"] = {call.versionID};
  m.CustomHeader = call.headers;
  // Declared outside the if because m.ContentBody points at it until executeMethod returns.
  vorerero::io::StringReader body(call.body ? *call.body : std::string());
  if (call.body) {
    m.ContentBody = &body;
    m.ContentLength = static_cast<int64_t>(call.body->size());
    if (call.contentMD5) m.ContentMD5Base64 = sumMD5Base64(*call.body);
  }
  switch (call.hash) {
    case payloadHash::kNone:
      break;
    case payloadHash::kBody:
      m.ContentSHA256Hex = sum256Hex(call.body ? *call.body : std::string());
      break;
    case payloadHash::kEmpty:
      m.ContentSHA256Hex = emptySHA256Hex();
      break;
  }
  VORERERO_TRY(http::Response resp, c.executeMethod(ctx, call.method, m));
  if (std::ranges::find(call.accepted, resp.StatusCode) != call.accepted.end()) return resp;
  // Made only after the accepted case has returned, since the guard would close a reply the caller
  // still has to read.
  replyGuard guard(&resp);
  return vorerero::Unexpected(httpRespToErrorResponse(&resp, bucket, call.object));
}

Error sendSubresourceNoReply(Client& c, const Context& ctx, const std::string& bucket, const subresourceCall& call) {
  VORERERO_TRY(http::Response resp, sendSubresource(c, ctx, bucket, call));
  replyGuard guard(&resp);
  return {};
}

Result<std::string> readReplyBody(http::Response& resp) { return readBounded(*resp.Body, kMaxXMLReply); }

}  // namespace s3client
