// Key management and bucket switches: the providers and their keys, the
// default provider, the master-key endpoints, and a bucket's encryption,
// caching and versioning.
#include "cmd/logger/logger.h"
#include "cmd/web_context.h"
#include "cmd/webrpc/admin_check.h"
#include "cmd/webrpc/answers.h"
#include "cmd/webrpc/checks.h"
#include "cmd/webrpc/json_time.h"
#include "cmd/webrpc/ui_version.h"
#include "cmd/webrpc/web_handlers.h"
#include "pkg/conf/errors.h"
#include "pkg/conf/kms_provider.h"
#include "pkg/conf/types.h"

namespace vorerero::cmd::webrpc {

namespace {

// Stands for the listing error of a provider without a key source, so that ListKMSConfigs handles
// both cases on one path.
const Error errNoKeySource = errors::New("kms provider has no key source");

nlohmann::ordered_json generic() { return nlohmann::ordered_json{{"uiVersion", uiVersion()}}; }

// A key as the console shows it: "deactivated" always, the zero time when
// unset; "version" only when there is one.
nlohmann::ordered_json keyJSON(const std::string& id, conf::Time activated, conf::Time deactivated,
                               const std::string& version) {
  // An empty time argument comes out as the zero time text, not as null, so the console finds both
  // keys in each entry.
  nlohmann::ordered_json k = {{"id", id}, {"activated", rfc3339(activated)}, {"deactivated", rfc3339(deactivated)}};
  if (!version.empty()) k["version"] = version;
  return k;
}

// The bucket switches answer the store's own refusals by their text, any
// other failure as the internal error.
jsonRPCError switchFailure(const Context& ctx, const Error& err, std::initializer_list<Error> named) {
  // A match answers with err itself, not with the listed error, and is not logged, since it is a
  // refusal the caller can act on.
  for (const Error& e : named) {
    if (errors::Is(err, e)) return fromError(err);
  }
  // The caller sees only the internal error, so the log is the one place where the cause is kept.
  logger::LogIf(ctx, err);
  return internalForm(ErrInternalError);
}

// The master-key endpoints' checks: empty when the caller is a logged-in
// administrator; else the refusal has been written.
bool administratorOnly(const Context& ctx, http::ResponseWriter& w, http::Request& r) {
  // An error converts to true. Since the refusal is written to w here, a caller that gets false
  // has to return without writing anything more.
  if (Error err = isS3ActionAllowed(ctx, r, "", "", "")) {
    writeWebErrorResponse(w, err);
    return false;
  }
  // The result has two layers: whether the question could be answered, and the answer. Both a
  // failed check and a plain no are refused, and testing the first layer first keeps the
  // dereference valid.
  auto admin = isRequestFrorAdazi(r);
  if (!admin || !*admin) {
    writeWebErrorResponse(w, Error(getAPIError(ErrAccessDenied)));
    return false;
  }
  return true;
}

}  // namespace

Reply vorereroWebHandlers::ListKMSConfigs(Call& c, const WebGenericArgs&) const {
  Context ctx = newContext(c.r, c.w, "WebListKMSConfigs");
  if (auto refused = refuseUnlessAdministrator(ctx, c.r)) return std::unexpected(*refused);
  auto providers = bridge_->GetKMSProviders(ctx);
  if (!providers) return std::unexpected(internalError());
  nlohmann::ordered_json configs = nlohmann::ordered_json::array();
  std::string defaultName;
  for (const bridge::KMSProvider& p : *providers) {
    // Noted before the keys are listed, so "default" can name a provider that is then left out of
    // "kmsConfigs" because its keys could not be read. It stays empty when no provider is the
    // default.
    if (p.Provider.Default) defaultName = p.Provider.Name;
    // Remains null in the reply when the provider has no active key.
    nlohmann::ordered_json active = nullptr;
    if (p.Provider.ActiveKey)
      active = keyJSON(p.Provider.ActiveKey->MasterKeyID, p.Provider.ActiveKey->CreatedAt, {}, "");
    // Begins as a failure and is replaced only if there is a key source to ask.
    Result<std::vector<kms::Key>> rotated = Unexpected(errNoKeySource);
    if (p.KeySource) rotated = p.KeySource->RotatedKeys(ctx);
    if (!rotated) {
      // One unreadable provider does not fail the listing: with two providers of which one fails,
      // the reply has one entry and the log has the reason for the other.
      logger::LogIf(ctx, errors::Errorf("could not list rotated keys for kms: {}, err: {}", p.Provider.ID.String(),
                                        rotated.error().Message()));
      continue;
    }
    nlohmann::ordered_json keys = nlohmann::ordered_json::array();
    for (const kms::Key& k : *rotated) keys.push_back(keyJSON(k.ID, k.Activated, k.Deactivated, k.Version));
    configs.push_back({{"name", p.Provider.Name},
                       {"type", p.Provider.ProviderType},
                       {"activeKey", std::move(active)},
                       {"rotatedKeys", std::move(keys)}});
  }
  return nlohmann::ordered_json{
      {"uiVersion", uiVersion()}, {"kmsConfigs", std::move(configs)}, {"default", defaultName}};
}

Reply vorereroWebHandlers::IsKMSConfigured(Call& c, const WebGenericArgs&) const {
  Context ctx = newContext(c.r, c.w, "WebIsKMSConfigured");
  // Asks for no particular action and makes no administrator check, unlike the other provider
  // methods.
  if (Error err = isS3ActionAllowed(ctx, c.r, "", "", "")) return std::unexpected(fromError(err));
  auto p = bridge_->DefaultKMS(ctx);
  // There are three outcomes: a provider gives true, the "not found" error gives false, and any
  // other error is logged and returned as a failure.
  if (!p && !errors::Is(p.error(), conf::ErrDefaultKMSProviderNotFound)) {
    // Not knowing is not "none configured": the console would offer to
    // set up a provider that exists.
    logger::LogIf(ctx, p.error());
    return std::unexpected(internalError());
  }
  return nlohmann::ordered_json{{"uiVersion", uiVersion()}, {"configured", p.has_value()}};
}

Reply vorereroWebHandlers::ListKMSTypes(Call& c, const WebGenericArgs&) const {
  Context ctx = newContext(c.r, c.w, "WebListKMSTypes");
  if (auto refused = refuseUnlessAdministrator(ctx, c.r)) return std::unexpected(*refused);
  // The inner braces hold two plain strings, which nlohmann reads as an array. It builds an object
  // only from a list in which each element is itself a pair starting with a string, as the outer
  // one is.
  return nlohmann::ordered_json{
      {"uiVersion", uiVersion()},
      {"kmsTypes", {std::string(conf::kKMSProviderTypeVorerero), std::string(conf::kKMSProviderTypeVault)}}};
}

Reply vorereroWebHandlers::RevokeEncryptionKey(Call& c, const KMSNameArgs& a) const {
  Context ctx = newContext(c.r, c.w, "WebRevokeEncryptionKey");
  auto admin = isRequestFrorAdazi(c.r);
  // Either check failing gives the same access denied answer, so the caller cannot tell which one
  // it was; the other administrator methods return the refusal they are handed.
  if (isS3ActionAllowed(ctx, c.r, "", "", "") || !admin || !*admin) return std::unexpected(accessDenied());
  if (Error err = bridge_->RevokeActiveKMSKey(ctx, a.Name)) return std::unexpected(fromError(err));
  return generic();
}

Reply vorereroWebHandlers::SetDefaultKMS(Call& c, const KMSNameArgs& a) const {
  Context ctx = newContext(c.r, c.w, "WebSetDefaultKMS");
  if (auto refused = refuseUnlessAdministrator(ctx, c.r)) return std::unexpected(*refused);
  // The name goes to the bridge unchecked here, and an error it returns, such as for a name it
  // does not accept, is passed on through fromError.
  if (Error err = bridge_->SetDefaultKMS(ctx, a.Name)) return std::unexpected(fromError(err));
  return generic();
}

Reply vorereroWebHandlers::UpdateBucketEncryption(Call& c, const UpdateBucketEncryptionArgs& a) const {
  Context ctx = newContext(c.r, c.w, "UpdateBucketEncryption");
  auto admin = isRequestFrorAdazi(c.r);
  if (!admin || !*admin) return std::unexpected(accessDenied());
  if (Error err = services_.store->SetVirtualBucketEncryption(ctx, a.BucketName, a.EncryptionEnabled)) {
    // These three errors reach the caller with their own text. A new refusal in the store has to
    // be added to this list, or the console will show it as an internal error.
    return std::unexpected(switchFailure(
        ctx, err,
        {conf::ErrBackendNameInvalid, conf::ErrDefaultKMSProviderNotFound, conf::ErrDefaultKMSProviderNoActiveKey}));
  }
  return generic();
}

Reply vorereroWebHandlers::UpdateBucketCaching(Call& c, const UpdateBucketCachingArgs& a) const {
  Context ctx = newContext(c.r, c.w, "UpdateBucketCaching");
  auto admin = isRequestFrorAdazi(c.r);
  if (!admin || !*admin) return std::unexpected(accessDenied());
  if (Error err = services_.store->SetVirtualBucketCaching(ctx, a.BucketName, a.CachingEnabled)) {
    // Only a missing bucket is named; caching does not involve the key provider errors listed for
    // encryption.
    return std::unexpected(switchFailure(ctx, err, {conf::ErrVirtualBucketNotFound}));
  }
  return generic();
}

Reply vorereroWebHandlers::UpdateBucketVersioning(Call& c, const UpdateBucketVersioningArgs& a) const {
  Context ctx = newContext(c.r, c.w, "UpdateBucketVersioning");
  // Decided by a permission on this one bucket, not by the administrator check that the encryption
  // and caching switches use, so a caller who is not an administrator can pass.
  if (Error err = isS3ActionAllowed(ctx, c.r, "s3:PutBucketVersioning", a.BucketName, "")) {
    return std::unexpected(fromError(err));
  }
  if (Error err = services_.store->SetVirtualBucketVersioning(ctx, a.BucketName, a.Versioning)) {
    // Names the invalid versioning error as well, because a.Versioning goes to the store as it was
    // sent and the store is what judges it.
    return std::unexpected(
        switchFailure(ctx, err, {conf::ErrVirtualBucketNotFound, conf::ErrVirtualBucketVersioningInvalid}));
  }
  return generic();
}

// A plain HTTP endpoint, not an RPC method: it has no Reply, and each path writes its answer to w
// exactly once, through a refusal or through the admin handler.
void vorereroWebHandlers::CreateNewKMS(http::ResponseWriter& w, http::Request& r) const {
  Context ctx = newContext(r, w, "WebCreateNewKMS");
  if (!administratorOnly(ctx, w, r)) return;
  // The admin service can be absent, which is answered as not implemented. This comes after the
  // caller check, so only an administrator learns of it.
  if (!services_.admin) return writeWebErrorResponse(w, Error(getAPIError(ErrNotImplemented)));
  services_.admin->CreateKMSConfigHandler(w, r);
}

void vorereroWebHandlers::RotateKMSKey(http::ResponseWriter& w, http::Request& r) const {
  Context ctx = newContext(r, w, "WebRotateKMSKey");
  if (!administratorOnly(ctx, w, r)) return;
  if (!services_.admin) return writeWebErrorResponse(w, Error(getAPIError(ErrNotImplemented)));
  // Rotation is done by creating a key: the request goes to the handler for new keys, while
  // CreateNewKMS uses the one for configurations.
  services_.admin->CreateKMSKeyHandler(w, r);
}

}  // namespace vorerero::cmd::webrpc
