// The configuration sub-resources of a bucket: default encryption,
// lifecycle, policy, replication, tags and versioning.
//
// Removals accept only 200 and 204, so a refused removal (403) is reported
// instead of taken as done; every reply body is read bounded.
#include <pugixml.hpp>

#include "s3client/bucket_versioning.h"
#include "s3client/client.h"
#include "s3client/operation_helpers.h"
#include "s3client/pkg/lifecycle/lifecycle.h"
#include "s3client/pkg/replication/replication.h"
#include "s3client/pkg/s3utils/utils.h"
#include "s3client/pkg/sse/sse.h"
#include "s3client/pkg/tags/tags.h"
#include "s3client/subresource_call.h"
#include "s3client/xml_decoder.h"

namespace s3client {

namespace {

using vorerero::Unexpected;
namespace errors = vorerero::errors;

// The accepted statuses come in pairs, so a call that allows just one names it twice, as {200,
// 200}.
constexpr std::array<int, 2> kDone = {200, 204};

const Error errNilTags = errors::New("nil tags passed");

// A removal has no body, so the hash of the empty payload is asked for.
subresourceCall removal(const char* key) {
  return {.method = "DELETE", .key = key, .hash = payloadHash::kEmpty, .accepted = kDone};
}

// The call keeps a pointer to body, not a copy, so the string must live until the request has been
// sent. A caller that stores the call in a variable needs a named string for it. By default only
// 200 counts as success.
subresourceCall documentPut(const char* key, const std::string& body, std::array<int, 2> accepted = {200, 200}) {
  return {.method = "PUT", .key = key, .body = &body, .contentMD5 = true, .accepted = accepted};
}

// The accepted reply's body as a document of T.
template <class T>
Result<T> getDocument(Client& c, const Context& ctx, const std::string& bucket, const char* key) {
  VORERERO_TRY(http::Response resp, sendSubresource(c, ctx, bucket, {.method = "GET", .key = key}));
  // Created before the body is read, so the reply is closed on each way out, also when reading or
  // parsing fails.
  replyGuard guard(&resp);
  VORERERO_TRY(std::string body, readReplyBody(resp));
  return T::UnmarshalXML(body);
}

}  // namespace

// Status is written even when empty, MfaDelete only when set. The namespace that UnmarshalXML
// keeps is not written back.
std::string BucketVersioningConfiguration::MarshalXML() const {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("VersioningConfiguration");
  appendText(root, "Status", Status);
  if (!MFADelete.empty()) appendText(root, "MfaDelete", MFADelete);
  return xmlEncode(doc);
}

Result<BucketVersioningConfiguration> BucketVersioningConfiguration::UnmarshalXML(const std::string& body) {
  pugi::xml_document doc;
  // A document with another root element is refused here instead of being read as a configuration
  // with empty fields.
  VORERERO_RETURN_IF_ERROR(xmlDecodeRoot(body, doc, "VersioningConfiguration"));
  const pugi::xml_node root = doc.document_element();
  // The values are given by position, so their order must follow the declaration of the fields. A
  // root without an xmlns attribute leaves the first one empty.
  return BucketVersioningConfiguration{root.attribute("xmlns").value(), childText(root, "Status"),
                                       childText(root, "MfaDelete")};
}

// --- encryption ---

Error Client::SetBucketEncryption(const Context& ctx, const std::string& bucket, const sse::Configuration* config) {
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidBucketName(bucket));
  // A null configuration is an error here and does not remove the encryption; that takes
  // RemoveBucketEncryption.
  if (config == nullptr) return errInvalidArgument("configuration cannot be empty");
  const std::string body = config->MarshalXML();
  return sendSubresourceNoReply(*this, ctx, bucket, documentPut("encryption", body));
}

Error Client::RemoveBucketEncryption(const Context& ctx, const std::string& bucket) {
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidBucketName(bucket));
  return sendSubresourceNoReply(*this, ctx, bucket, removal("encryption"));
}

Result<sse::Configuration> Client::GetBucketEncryption(const Context& ctx, const std::string& bucket) {
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidBucketName(bucket));
  return getDocument<sse::Configuration>(*this, ctx, bucket, "encryption");
}

// --- lifecycle ---

Error Client::SetBucketLifecycle(const Context& ctx, const std::string& bucket,
                                 const lifecycle::Configuration* config) {
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidBucketName(bucket));
  // Setting an empty configuration removes the stored one. Empty must also be true for null,
  // because the next line dereferences config.
  if (lifecycle::Empty(config)) return removeBucketLifecycle(ctx, bucket);
  return putBucketLifecycle(ctx, bucket, config->MarshalXML());
}

// The request borrows buf by pointer. The temporary that SetBucketLifecycle passes lives until
// this call returns, which is long enough.
Error Client::putBucketLifecycle(const Context& ctx, const std::string& bucket, const std::string& buf) {
  return sendSubresourceNoReply(*this, ctx, bucket, documentPut("lifecycle", buf));
}

// The bucket name is not checked here; SetBucketLifecycle has done so before it calls.
Error Client::removeBucketLifecycle(const Context& ctx, const std::string& bucket) {
  return sendSubresourceNoReply(*this, ctx, bucket, removal("lifecycle"));
}

// Returns the document as text and leaves both the name check and the parsing to
// GetBucketLifecycle.
Result<std::string> Client::getBucketLifecycle(const Context& ctx, const std::string& bucket) {
  VORERERO_TRY(http::Response resp, sendSubresource(*this, ctx, bucket, {.method = "GET", .key = "lifecycle"}));
  replyGuard guard(&resp);
  return readReplyBody(resp);
}

Result<lifecycle::Configuration> Client::GetBucketLifecycle(const Context& ctx, const std::string& bucket) {
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidBucketName(bucket));
  VORERERO_TRY(std::string body, getBucketLifecycle(ctx, bucket));
  return lifecycle::Configuration::UnmarshalXML(body);
}

// --- policy ---

Error Client::SetBucketPolicy(const Context& ctx, const std::string& bucket, const std::string& policy) {
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidBucketName(bucket));
  // An empty policy text stands for no policy, so it turns into a removal.
  if (policy.empty()) return removeBucketPolicy(ctx, bucket);
  return putBucketPolicy(ctx, bucket, policy);
}

// The policy is sent as the caller wrote it, without the Content-MD5 that documentPut asks for.
// 204 is the only status taken as success, so a 200 is reported as an error.
Error Client::putBucketPolicy(const Context& ctx, const std::string& bucket, const std::string& policy) {
  return sendSubresourceNoReply(*this, ctx, bucket,
                                {.method = "PUT", .key = "policy", .body = &policy, .accepted = {204, 204}});
}

Error Client::removeBucketPolicy(const Context& ctx, const std::string& bucket) {
  return sendSubresourceNoReply(*this, ctx, bucket, removal("policy"));
}

Result<std::string> Client::getBucketPolicy(const Context& ctx, const std::string& bucket) {
  VORERERO_TRY(http::Response resp,
               sendSubresource(*this, ctx, bucket, {.method = "GET", .key = "policy", .hash = payloadHash::kEmpty}));
  replyGuard guard(&resp);
  return readReplyBody(resp);
}

Result<std::string> Client::GetBucketPolicy(const Context& ctx, const std::string& bucket) {
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidBucketName(bucket));
  auto policy = getBucketPolicy(ctx, bucket);
  // A bucket without a policy gives an empty string, not an error. This mirrors SetBucketPolicy,
  // where an empty string removes the policy, so a value read here can be set again unchanged.
  // Other errors are passed on.
  if (!policy && ToErrorResponse(policy.error()).Code == "NoSuchBucketPolicy") return std::string();
  return policy;
}

// --- replication ---

Error Client::SetBucketReplication(const Context& ctx, const std::string& bucket, const replication::Config& config) {
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidBucketName(bucket));
  // As with lifecycle and policy, an empty configuration means removal.
  if (config.Empty()) return removeBucketReplication(ctx, bucket);
  return putBucketReplication(ctx, bucket, config);
}

Error Client::putBucketReplication(const Context& ctx, const std::string& bucket, const replication::Config& config) {
  // Named so that it outlives the call built from it, which only points to it.
  const std::string body = config.MarshalXML();
  return sendSubresourceNoReply(*this, ctx, bucket, documentPut("replication", body));
}

Error Client::RemoveBucketReplication(const Context& ctx, const std::string& bucket) {
  // Without the check an empty name would send the removal to the service root.
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidBucketName(bucket));
  return removeBucketReplication(ctx, bucket);
}

// Relies on its two callers for the check of the bucket name.
Error Client::removeBucketReplication(const Context& ctx, const std::string& bucket) {
  return sendSubresourceNoReply(*this, ctx, bucket, removal("replication"));
}

// Fills out and reports failure through the Error; the guard closes the reply whether or not the
// document can be parsed.
Error Client::getBucketReplication(const Context& ctx, const std::string& bucket, replication::Config& out) {
  VORERERO_TRY(http::Response resp, sendSubresource(*this, ctx, bucket, {.method = "GET", .key = "replication"}));
  replyGuard guard(&resp);
  VORERERO_TRY(std::string body, readReplyBody(resp));
  return replication::Config::UnmarshalXML(body, out);
}

Result<replication::Config> Client::GetBucketReplication(const Context& ctx, const std::string& bucket) {
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidBucketName(bucket));
  replication::Config config;
  if (Error err = getBucketReplication(ctx, bucket, config)) {
    // A bucket without replication is answered with a fresh, empty configuration, which
    // SetBucketReplication would take as a removal. Any other code stays an error.
    if (ToErrorResponse(err).Code == "ReplicationConfigurationNotFoundError") return replication::Config{};
    return Unexpected(err);
  }
  return config;
}

// --- tags ---

Result<tags::Tags> Client::GetBucketTagging(const Context& ctx, const std::string& bucket) {
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidBucketName(bucket));
  VORERERO_TRY(http::Response resp, sendSubresource(*this, ctx, bucket, {.method = "GET", .key = "tagging"}));
  replyGuard guard(&resp);  // reads what the document leaves, then closes
  // The parser reads straight from the reply's stream, so the guard above has to stay alive until
  // it returns. A bucket without tags is not turned into an empty set here: the service's error
  // reaches the caller, unlike for policy and replication.
  return tags::ParseBucketXML(*resp.Body);
}

Error Client::SetBucketTagging(const Context& ctx, const std::string& bucket, const tags::Tags* t) {
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidBucketName(bucket));
  // Null is refused and does not remove the tags; RemoveBucketTagging does that.
  if (t == nullptr) return errNilTags;
  // Building the document can fail, in which case nothing is sent.
  VORERERO_TRY(std::string body, t->MarshalXML());
  // Tagging takes 204 as well as 200 for success, unlike the other documents sent through
  // documentPut.
  return sendSubresourceNoReply(*this, ctx, bucket, documentPut("tagging", body, kDone));
}

Error Client::RemoveBucketTagging(const Context& ctx, const std::string& bucket) {
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidBucketName(bucket));
  return sendSubresourceNoReply(*this, ctx, bucket, removal("tagging"));
}

// --- versioning ---

Error Client::SetBucketVersioning(const Context& ctx, const std::string& bucket,
                                  const BucketVersioningConfiguration& config) {
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidBucketName(bucket));
  const std::string body = config.MarshalXML();
  subresourceCall call = documentPut("versioning", body);
  // Asks for the hash of the body itself; the other documents keep the default that documentPut
  // leaves in place. It is changed on the stored call, which is why body is a named string above.
  call.hash = payloadHash::kBody;
  return sendSubresourceNoReply(*this, ctx, bucket, call);
}

// MFADelete stays empty, so the document carries no MfaDelete element.
Error Client::EnableVersioning(const Context& ctx, const std::string& bucket) {
  return SetBucketVersioning(ctx, bucket, {.Status = "Enabled"});
}

// S3 has no way back to a bucket that was never versioned: suspending stops new versions from
// piling up and keeps those already stored.
Error Client::SuspendVersioning(const Context& ctx, const std::string& bucket) {
  return SetBucketVersioning(ctx, bucket, {.Status = "Suspended"});
}

Result<BucketVersioningConfiguration> Client::GetBucketVersioning(const Context& ctx, const std::string& bucket) {
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidBucketName(bucket));
  // The root element's name is checked in UnmarshalXML, so a reply with some other document fails.
  return getDocument<BucketVersioningConfiguration>(*this, ctx, bucket, "versioning");
}

}  // namespace s3client
