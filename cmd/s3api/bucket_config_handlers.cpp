// A bucket's policy, versioning state and lifecycle rules over S3.
#include <sstream>

#include "cmd/api_headers.h"
#include "cmd/auth/authorization.h"
#include "cmd/bridge/admin/api_reply.h"
#include "cmd/errors/api_error_response.h"
#include "cmd/logger/logger.h"
#include "cmd/object_names.h"
#include "cmd/response/api_response.h"
#include "cmd/response/xml_writer.h"
#include "cmd/s3api/bucket_policy_ops.h"
#include "cmd/s3api/handlers.h"
#include "cmd/s3api/object_request.h"
#include "cmd/web_context.h"
#include "cmd/xml_decoder.h"
#include "pkg/conf/errors.h"
#include "pkg/iamsys/bucket_policy.h"
#include "pkg/lifecycle/config.h"

namespace vorerero::cmd {

namespace {

// The request's context and bucket.
struct configRequest {
  Context ctx;
  std::string bucket;
};
// Makes the context and authorizes action on the route's bucket; nothing
// once the refusal has been answered.
std::optional<configRequest> begin(http::ResponseWriter& w, http::Request& r, const std::string& api,
                                   std::string_view action) {
  configRequest c{newContext(r, w, api), routeVar(r, "bucket")};
  // The object name is empty because the action concerns the bucket as a whole. A caller that gets
  // nothing back must return at once, since the reply is already written.
  if (APIErrorCode code = CheckRequestAuthType(c.ctx, r, action, c.bucket, ""); code != ErrNone) {
    WriteErrorResponse(w, code, r.URL);
    return std::nullopt;
  }
  return c;
}

// The active bucket, or nothing once the error reply has been written.
std::optional<conf::VirtualBucket> activeBucket(const configRequest& c, bridge::Bridge& b, http::ResponseWriter& w,
                                                const http::Request& r) {
  auto vb = b.GetBucket(c.ctx, c.bucket);
  if (vb) return std::move(*vb);
  WriteErrorResponse(w, lowerLayerCode(vb.error()), r.URL);
  return std::nullopt;
}

// Lets a request without a body read as zero bytes. The caller owns the fallback reader because
// the returned reference may point to it, so it must live until reading is over.
io::Reader& bodyOf(http::Request& r, io::StringReader& empty) { return r.Body ? *r.Body : empty; }

}  // namespace

// Works from cheap checks to costly ones: authorization, declared length, bucket name, bucket
// lookup, and only then reading, parsing and storing. Each failure writes its own reply and
// returns, so a request gets exactly one answer and nothing is stored before every check has
// passed.
void vorereroHandlers::PutBucketPolicyHandler(http::ResponseWriter& w, http::Request& r) const {
  auto c = begin(w, r, "PutBucketPolicy", "s3:PutBucketPolicy");
  if (!c) return;
  // Zero and negative lengths are refused alike, so the length is at least 1 from here on.
  if (r.ContentLength < 1) {
    WriteErrorResponse(w, ErrMissingContentLength, r.URL);
    return;
  }
  // Refused before a byte of the body is read.
  if (r.ContentLength > maxBucketPolicySize) {
    WriteErrorResponse(w, ErrEntityTooLarge, r.URL);
    return;
  }
  // A malformed name is answered as a missing bucket without asking the bridge.
  if (!IsValidBucketName(c->bucket)) {
    WriteErrorResponse(w, ErrNoSuchBucket, r.URL);
    return;
  }
  // Only the bucket's existence matters here; the policy is stored under its name, so the record
  // is dropped.
  if (!activeBucket(*c, Bridge(), w, r)) return;
  io::StringReader empty("");
  // Reads no more than the declared length, which the check above has already held to
  // maxBucketPolicySize.
  io::LimitReader limited(bodyOf(r, empty), r.ContentLength);
  auto text = io::ReadAll(limited);
  // A failed read is parsed as empty text; the !text test below refuses it whatever the parser
  // makes of that.
  std::istringstream in(text ? *text : std::string());
  policy::ParsedPolicy parsed = policy::ParseConfig(in, c->bucket);
  // A document that parses but names no Version is refused like one that does not parse.
  if (!text || parsed.err || !parsed.policy || parsed.policy->Version.empty()) {
    WriteErrorResponse(w, ErrMalformedPolicy, r.URL);
    return;
  }
  if (Error err = iamsys::PutBucketPolicy(c->ctx, c->bucket, *parsed.policy)) {
    WriteErrorResponse(w, lowerLayerCode(err), r.URL);
    return;
  }
  WriteSuccessNoContent(w);
}

// Looks the policy up by bucket name and sends it back as compact JSON.
void vorereroHandlers::GetBucketPolicyHandler(http::ResponseWriter& w, http::Request& r) const {
  auto c = begin(w, r, "GetBucketPolicy", "s3:GetBucketPolicy");
  if (!c) return;
  // The bucket is not looked up: a policy stored under the name answers.
  auto p = iamsys::GetBucketPolicy(c->ctx, c->bucket);
  if (!p) {
    WriteErrorResponse(w, lowerLayerCode(p.error()), r.URL);
    return;
  }
  // Failing to encode a stored policy is logged, unlike a failed lookup above, which is only
  // answered.
  auto json = (*p)->MarshalJSON();
  if (!json) {
    logger::LogIf(c->ctx, json.error());
    WriteErrorResponse(w, lowerLayerCode(json.error()), r.URL);
    return;
  }
  WriteSuccessResponseJSON(w, policy::WriteCompact(*json));
}

// Neither checks the name nor looks up the bucket: iamsys decides what deleting under this name
// means, and its error is mapped to the reply.
void vorereroHandlers::DeleteBucketPolicyHandler(http::ResponseWriter& w, http::Request& r) const {
  auto c = begin(w, r, "DeleteBucketPolicy", "s3:DeleteBucketPolicy");
  if (!c) return;
  if (Error err = iamsys::DeleteBucketPolicy(c->ctx, c->bucket)) {
    WriteErrorResponse(w, lowerLayerCode(err), r.URL);
    return;
  }
  WriteSuccessNoContent(w);
}

void vorereroHandlers::GetBucketVersioningHandler(http::ResponseWriter& w, http::Request& r) const {
  auto c = begin(w, r, "GetBucketVersioning", "s3:GetBucketVersioning");
  if (!c) return;
  auto vb = activeBucket(*c, Bridge(), w, r);
  if (!vb) return;
  // S3 reports a bucket that never had versioning without a status, so "Disabled" goes out as an
  // empty string; other states pass through unchanged.
  versioningConfiguration reply{.XMLNS = std::string(s3XMLNamespace),
                                .Status = vb->Versioning == "Disabled" ? std::string() : vb->Versioning};
  setCommonHeaders(w);
  WriteSuccessResponseXML(w, encodeResponse(reply));
}

void vorereroHandlers::PutBucketVersioningHandler(http::ResponseWriter& w, http::Request& r) const {
  auto c = begin(w, r, "PutBucketVersioning", "s3:PutBucketVersioning");
  if (!c) return;
  if (r.ContentLength < 1) {
    WriteErrorResponse(w, ErrMissingContentLength, r.URL);
    return;
  }
  // Done before the body is decoded, so a missing bucket is reported ahead of malformed XML.
  if (!activeBucket(*c, Bridge(), w, r)) return;
  io::StringReader empty("");
  versioningConfiguration config;
  // The declared length, known to be positive here, is handed to the decoder along with the body.
  if (Error err = xmlDecoder(bodyOf(r, empty), config, r.ContentLength)) {
    logger::LogIf(c->ctx, err);
    WriteErrorResponse(w, ErrMalformedXML, r.URL);
    return;
  }
  // "Disabled" is where buckets start, never a state to return to.
  if (config.Status != "Enabled" && config.Status != "Suspended") {
    WriteErrorResponse(w, ErrMalformedXML, r.URL);
    return;
  }
  // Takes the bucket by name, whereas the lifecycle calls below take the ID from the lookup.
  if (Error err = Bridge().SetBucketVersioning(c->ctx, c->bucket, config.Status)) {
    // The lookup above succeeded, but the bucket can disappear before this write; that case gets a
    // 404 with no body value and is not logged, while other failures are logged and answered as an
    // internal error.
    if (errors::Is(err, conf::ErrVirtualBucketNotFound)) {
      bridge::admin::writeAPIResponse(w, std::nullopt, 404);
      return;
    }
    logger::LogIf(c->ctx, err);
    bridge::admin::writeAPIErrorResponse(w, ErrInternalError);
    return;
  }
  WriteSuccessResponseHeadersOnly(w);
}

// Validates and stores a bucket's lifecycle rules. The rules are kept under the bucket's ID, not
// its name, so the lookup has to come first and its record is needed to the end.
void vorereroHandlers::PutBucketLifecycleConfigurationHandler(http::ResponseWriter& w, http::Request& r) const {
  auto c = begin(w, r, "PutBucketLifecycleConfiguration", "s3:PutLifecycleConfiguration");
  if (!c) return;
  if (r.ContentLength < 1) {
    WriteErrorResponse(w, ErrMissingContentLength, r.URL);
    return;
  }
  if (!IsValidBucketName(c->bucket)) {
    WriteErrorResponse(w, ErrNoSuchBucket, r.URL);
    return;
  }
  auto vb = activeBucket(*c, Bridge(), w, r);
  if (!vb) return;
  // Read with the XML bound: a body past it is no configuration we keep.
  io::StringReader empty("");
  auto text = readXMLBody(bodyOf(r, empty), r.ContentLength);
  // Carries a failed read over as a failed configuration, so the single branch below answers both
  // read and parse errors.
  auto config = text ? lifecycle::ParseConfig(*text) : Result<lifecycle::Config>(Unexpected(text.error()));
  if (!config) {
    // An action the gateway does not carry out is refused as such, never
    // stored as if its objects would expire; every other refusal is one
    // malformed document.
    WriteErrorResponse(
        w, errors::Is(config.error(), lifecycle::ErrActionNotImplemented) ? ErrNotImplemented : ErrMalformedXML, r.URL);
    return;
  }
  // Stores the parsed configuration rather than the text the client sent.
  if (Error err = Bridge().SetBucketLifecycleConfiguration(c->ctx, vb->ID, *config)) {
    WriteErrorResponse(w, lowerLayerCode(err), r.URL);
    return;
  }
  WriteSuccessNoContent(w);
}

// Returns the stored rules as XML. The name check and the lookup come first, because the rules can
// only be fetched by the bucket's ID.
void vorereroHandlers::GetBucketLifecycleConfigurationHandler(http::ResponseWriter& w, http::Request& r) const {
  auto c = begin(w, r, "GetBucketLifecycleConfiguration", "s3:GetLifecycleConfiguration");
  if (!c) return;
  if (!IsValidBucketName(c->bucket)) {
    WriteErrorResponse(w, ErrNoSuchBucket, r.URL);
    return;
  }
  auto vb = activeBucket(*c, Bridge(), w, r);
  if (!vb) return;
  auto config = Bridge().GetBucketLifecycleConfiguration(c->ctx, vb->ID);
  if (!config) {
    // A bucket that exists but has no rules gets its own S3 error, so clients can tell it from a
    // missing bucket; other errors go through the general mapping.
    WriteErrorResponse(w,
                       errors::Is(config.error(), lifecycle::ErrNoLifecycle) ? ErrNoSuchBucketLifecycle
                                                                             : lowerLayerCode(config.error()),
                       r.URL);
    return;
  }
  // The configuration renders its own XML, so it is written as it stands instead of going through
  // encodeResponse as the versioning reply does.
  writeResponse(w, 200, config->XML(), mimeXML);
}

void vorereroHandlers::DeleteBucketLifecycleConfigurationHandler(http::ResponseWriter& w, http::Request& r) const {
  // Removing the rules is as much a change of them as uploading new ones.
  auto c = begin(w, r, "DeleteBucketLifecycleConfiguration", "s3:PutLifecycleConfiguration");
  if (!c) return;
  if (!IsValidBucketName(c->bucket)) {
    WriteErrorResponse(w, ErrNoSuchBucket, r.URL);
    return;
  }
  // Unlike the policy deletion, this needs the bucket record, since the rules are filed under its
  // ID; a bucket that cannot be found ends the request here.
  auto vb = activeBucket(*c, Bridge(), w, r);
  if (!vb) return;
  // The bridge decides whether removing rules that were never set is an error; this handler
  // reports what it returns and otherwise answers with no content.
  if (Error err = Bridge().DeleteBucketLifecycleConfiguration(c->ctx, vb->ID)) {
    WriteErrorResponse(w, lowerLayerCode(err), r.URL);
    return;
  }
  WriteSuccessNoContent(w);
}

}  // namespace vorerero::cmd
