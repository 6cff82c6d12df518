// Object removal: one object, batches of up to 1000 through a worker, and
// the unfinished uploads of one object.
#include <fmt/format.h>

#include <thread>

#include "pkg/base/utf8.h"
#include "s3client/client.h"
#include "s3client/list_decoding.h"
#include "s3client/operation_helpers.h"
#include "s3client/pkg/s3utils/utils.h"
#include "s3client/utils.h"
#include "s3client/xml_decoder.h"

namespace s3client {

namespace {

using vorerero::Chan;
namespace io = vorerero::io;

// The most keys S3 accepts in one multi-object delete; with a larger value it would refuse the
// request.
constexpr size_t kMaxBatch = 1000;

// The characters XML 1.0 allows. Escaping cannot rescue the others: a numeric character reference
// to U+0001 is just as illegal as the raw character.
bool validXMLChar(char32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

// Quiet mode makes the server list failures only, which is why the reply parser looks at nothing
// but Error elements. Keys must already have passed hasInvalidXMLChar. An object without a version
// gets no VersionId element rather than an empty one.
std::string generateRemoveMultiObjectsRequest(const std::vector<ObjectInfo>& batch) {
  std::string xml = "<Delete><Quiet>true</Quiet>";
  for (const auto& o : batch) {
    xml += "<Object><Key>" + xmlEscape(o.Key) + "</Key>";
    if (!o.VersionID.empty()) xml += "<VersionId>" + xmlEscape(o.VersionID) + "</VersionId>";
    xml += "</Object>";
  }
  return xml + "</Delete>";
}

// A reply that does not parse, or has another root, becomes one error without an object name, as
// it does not tell which objects were affected. The caller closes the body.
void processRemoveMultiObjectsResponse(io::Reader& body, Chan<RemoveObjectError>& out) {
  pugi::xml_document doc;
  Error err = xmlDecoder(body, doc);
  if (!err) err = expectRoot(doc, "DeleteResult");
  if (err) {
    (void)out.Send(RemoveObjectError{.Err = err});  // the queue is only closed by this worker
    return;
  }
  for (const pugi::xml_node& e : childNodes(doc.document_element(), "Error")) {
    (void)out.Send(
        RemoveObjectError{.ObjectName = childText(e, "Key"),
                          .Err = ErrorResponse{.Code = childText(e, "Code"), .Message = childText(e, "Message")}});
  }
}

}  // namespace

// Decodes one character at a time and stops at the first forbidden one: for "a" followed by
// U+0001, the "a" is cut off and the next character gives true. Empty text gives false.
bool hasInvalidXMLChar(std::string_view text) {
  while (!text.empty()) {
    size_t width = 0;
    char32_t r = vorerero::utf8::DecodeRune(text, width);
    if (!validXMLChar(r)) return true;
    text.remove_prefix(width);
  }
  return false;
}

Error Client::RemoveObject(const Context& ctx, const std::string& bucket, const std::string& object,
                           const RemoveObjectOptions& opts) {
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidBucketName(bucket));
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidObjectName(object));
  return removeObject(ctx, bucket, object, opts);
}

Error Client::removeObject(const Context& ctx, const std::string& bucket, const std::string& object,
                           const RemoveObjectOptions& opts) {
  requestMetadata m;
  m.BucketName = bucket;
  m.ObjectName = object;
  if (!opts.VersionID.empty()) m.QueryValues["versionId"] = {opts.VersionID};
  if (opts.GovernanceBypass) http::HeaderSet(m.CustomHeader, "X-Amz-Bypass-Governance-Retention", "true");
  if (opts.ReplicationDeleteMarker) http::HeaderSet(m.CustomHeader, "X-Dezod-Source-DeleteMarker", "true");
  if (opts.ReplicationMTime != Time{}) {
    http::HeaderSet(m.CustomHeader, "X-Dezod-Source-Mtime", formatRFC3339(opts.ReplicationMTime));
  }
  if (!opts.ReplicationStatus.Empty()) {
    http::HeaderSet(m.CustomHeader, "X-Amz-Replication-Status", opts.ReplicationStatus.value);
  }
  // There is no body, but its hash is still given, since an empty field would mean
  // "UNSIGNED-PAYLOAD".
  m.ContentSHA256Hex = emptySHA256Hex();
  VORERERO_TRY(http::Response resp, executeMethod(ctx, "DELETE", m));
  replyGuard guard(&resp);
  if (resp.StatusCode != 204) return httpRespToErrorResponse(&resp, bucket, object);
  return {};
}

Queue<RemoveObjectError> Client::RemoveObjects(const Context& ctx, const std::string& bucket, Queue<ObjectInfo> objects,
                                               const RemoveObjectsOptions& opts) {
  Error invalid = s3utils::CheckValidBucketName(bucket);
  if (!invalid && !objects) invalid = errInvalidArgument("Objects channel cannot be nil");
  if (invalid) {
    // Room for one item lets the error be queued before anyone reads, and closing the queue ends
    // the caller's loop after it. objects is left unread.
    auto q = std::make_shared<Chan<RemoveObjectError>>(1);
    (void)q->TrySend(RemoveObjectError{.Err = invalid});  // the new queue has room
    q->Close();
    return q;
  }
  Client c = taskCopy();
  return startListing<RemoveObjectError>([c, ctx, bucket, objects, opts](Chan<RemoveObjectError>& out) mutable {
    while (true) {
      std::vector<ObjectInfo> batch;
      // Collects 1000 keys, or fewer once objects is closed, so a batch waits while the writer
      // pauses. 2500 ordinary keys go out as 1000, 1000 and 500; keys deleted on their own do not
      // count.
      while (batch.size() < kMaxBatch) {
        auto next = objects->Recv();
        if (!next) break;
        if (hasInvalidXMLChar(next->Key)) {
          // Such a key cannot travel in the XML body: one DELETE of its own,
          // of the version asked for (without it the current object would
          // be removed, or hidden behind a delete marker, instead).
          const RemoveObjectOptions one{.GovernanceBypass = opts.GovernanceBypass, .VersionID = next->VersionID};
          if (Error err = c.removeObject(ctx, bucket, next->Key, one)) {
            // closed only by this worker
            (void)out.Send(RemoveObjectError{.ObjectName = next->Key, .VersionID = next->VersionID, .Err = err});
          }
          continue;
        }
        batch.push_back(std::move(*next));
      }
      // Only a closed and drained queue leaves the batch empty, so a short last batch is sent
      // first and the next pass ends the worker here.
      if (batch.empty()) return;

      const std::string body = generateRemoveMultiObjectsRequest(batch);
      // The metadata holds just a pointer to reader, which reads from body, so both must stay
      // alive until executeMethod returns.
      io::StringReader reader(body);
      requestMetadata m;
      m.BucketName = bucket;
      m.QueryValues["delete"] = {""};
      if (opts.GovernanceBypass) http::HeaderSet(m.CustomHeader, "X-Amz-Bypass-Governance-Retention", "true");
      m.ContentBody = &reader;
      m.ContentLength = static_cast<int64_t>(body.size());
      m.ContentMD5Base64 = sumMD5Base64(body);
      m.ContentSHA256Hex = sum256Hex(body);
      auto resp = c.executeMethod(ctx, "POST", m);
      if (!resp) {
        // The request failed as a whole, so each object in it gets its own error; the worker then
        // goes on with the next batch.
        for (const auto& o : batch) {
          (void)out.Send(RemoveObjectError{.ObjectName = o.Key, .VersionID = o.VersionID, .Err = resp.error()});
        }
        continue;
      }
      if (resp->StatusCode != 200) {
        (void)out.Send(RemoveObjectError{.Err = httpRespToErrorResponse(&*resp, bucket, "")});
      }
      processRemoveMultiObjectsResponse(*resp->Body, out);
      closeResponse(&*resp);
    }
  });
}

Error Client::RemoveIncompleteUpload(const Context& ctx, const std::string& bucket, const std::string& object) {
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidBucketName(bucket));
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidObjectName(object));
  VORERERO_TRY(std::vector<std::string> ids, findUploadIDs(ctx, bucket, object));
  // The first abort that fails ends the loop and leaves the later uploads in place. An object with
  // no unfinished uploads counts as success.
  for (const auto& id : ids) VORERERO_RETURN_IF_ERROR(abortMultipartUpload(ctx, bucket, object, id));
  return {};
}

}  // namespace s3client
