// The encryption and KMS endpoints: the default provider, the providers
// with their keys, and the rotation and revocation of a provider's key.
#include "cmd/bridge/admin/api_reply.h"
#include "cmd/bridge/admin/delay.h"
#include "cmd/bridge/admin/handlers.h"
#include "cmd/bridge/admin/request_body.h"
#include "cmd/logger/logger.h"
#include "cmd/web_context.h"
#include "pkg/conf/errors.h"
#include "pkg/conf/json.h"

namespace vorerero::bridge::admin {

namespace {

// No row of the error table: answered as InternalError.
constexpr auto kStoreReadFailure = static_cast<cmd::APIErrorCode>(500);

// Goes to the log only; the caller is answered with ErrMalformedJSON.
const Error errKMSRequestFormat = errors::New("KMS request does not match its format");

// A create request once parsed. The presence of Vault decides how it is used: with it, decodeVault
// has set KeyID and Credentials, and Key is ignored; without it, Key is the base64 text of the key
// material, and KeyID and Credentials stay empty.
struct createKMSConfig {
  std::string Name;
  std::optional<conf::VaultKMS> Vault;
  std::string KeyID;
  std::vector<std::string> Credentials;
  std::string Key;
};

// The key record in the form KMSDetails carries it.
nlohmann::ordered_json activeKeyJSON(const conf::KMSProvider& p) {
  // Becomes a JSON null, so the activeKey member stays in the reply even for a provider that has
  // no active key.
  if (!p.ActiveKey) return nullptr;
  return {{"id", p.ActiveKey->MasterKeyID}, {"activated", conf::FormatTime(p.ActiveKey->CreatedAt)}};
}

// The rotated list is passed in because fetching it can fail and each caller deals with that in
// its own way: reading one provider fails with 500, listing skips the provider, and creating
// passes an empty array.
nlohmann::ordered_json detailsJSON(const conf::KMSProvider& p, nlohmann::ordered_json rotated) {
  return {
      {"name", p.Name}, {"type", p.ProviderType}, {"activeKey", activeKeyJSON(p)}, {"rotatedKeys", std::move(rotated)}};
}

Result<nlohmann::ordered_json> rotatedKeysJSON(const Context& ctx, const KMSProvider& p) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // A provider without a key source yields an empty array, not an error and not null.
  if (!p.KeySource) return list;
  VORERERO_TRY(auto keys, p.KeySource->RotatedKeys(ctx));
  // The key's own JSON text is parsed again so that it nests as a value and not as a quoted
  // string. parse throws on malformed text, so this relies on MarshalJSON producing valid JSON.
  for (const auto& k : keys) list.push_back(nlohmann::ordered_json::parse(k.MarshalJSON()));
  return list;
}

// Parses onto out the Vault settings of m; false on a member of the
// wrong type or a retry delay that is not a duration.
bool decodeVault(const nlohmann::json& m, createKMSConfig& out) {
  if (!m.is_object()) return false;
  jsonFields f(m);
  // Everything is collected in locals and moved to out only after the last check, so a false
  // return leaves out untouched.
  conf::VaultKMS v;
  std::string keyID;
  std::vector<std::string> creds;
  if (!f.Text("endpoint", v.Endpoint) || !f.Text("enginePath", v.EnginePath) || !f.Text("authType", v.AuthType) ||
      !f.Text("keyID", keyID) || !f.Texts("credentials", creds)) {
    return false;
  }
  Delay delay;
  // The delay is optional: without the member, the default Delay is used. A member that is present
  // has to parse, or the whole request is refused.
  if (auto it = m.find("retryDelay"); it != m.end()) {
    auto d = Delay::UnmarshalJSON(*it);
    if (!d) return false;
    delay = *d;
  }
  // Defaults are filled in for empty text, here and for the key id below: an empty keyID becomes
  // gse-master, while "k1" stays "k1".
  if (v.EnginePath.empty()) v.EnginePath = "transit/";
  // Stores the delay in the text form of Delay, which need not be the spelling the client sent.
  v.RetryDelay = delay.ToString();
  out.Vault = std::move(v);
  out.KeyID = keyID.empty() ? "gse-master" : keyID;
  out.Credentials = std::move(creds);
  return true;
}

// When this returns nothing, the reply has already been written, either by readJSONBody or below,
// and the caller must just return.
std::optional<createKMSConfig> parseCreateKMSConfig(const Context& ctx, http::ResponseWriter& w, http::Request& r) {
  auto doc = readJSONBody(ctx, w, r, {.emptyBodyGuard = true});
  if (!doc) return std::nullopt;
  createKMSConfig req;
  jsonFields f(*doc);
  bool ok = f.Text("name", req.Name) && f.Text("key", req.Key);
  if (ok) {
    // The member is optional; ok keeps its value when it is absent, and the request then describes
    // a provider with local key material.
    if (const nlohmann::json* vault = f.Member("vault")) ok = decodeVault(*vault, req);
  }
  if (!ok) {
    logger::LogIf(ctx, errKMSRequestFormat);
    writeAPIErrorResponse(w, cmd::ErrMalformedJSON);
    return std::nullopt;
  }
  return req;
}

// The kmsName of the path; a name that is not UTF-8, or cut at an encoded
// slash, is answered 400.
std::optional<std::string> kmsNameOf(http::ResponseWriter& w, const http::Request& r) {
  // A path without the variable gives an empty name and no error of its own. As with the parser
  // above, an empty result means that the reply is already written.
  auto it = r.Vars.find("kmsName");
  std::string name = it == r.Vars.end() ? std::string() : it->second;
  if (!validUTF8(name) || encodedSlashInPath(r)) {
    writeAPIResponse(w, std::nullopt, 400);
    return std::nullopt;
  }
  return name;
}

// writeChangeReply gets the first try and its result tells whether it answered; the internal error
// is sent only when it did not, so the caller gets a single reply.
void storeFailure(http::ResponseWriter& w, const Error& err) {
  if (!writeChangeReply(w, err)) writeAPIErrorResponse(w, cmd::ErrInternalError);
}

}  // namespace

void vorereroHandlers::ReadEncryptionConfigHandler(http::ResponseWriter& w, http::Request& r) const {
  Context ctx = cmd::newContext(r, w, "ReadEncryptionConfigHandler");
  // As in each handler here, this check comes before the path, the body or the store is touched.
  // When it fails it has written the refusal itself, so the handler returns without another reply.
  if (!adminOnly(ctx, w, r)) return;
  std::string name;
  // Having no default provider is a normal state: that one error falls through with name still
  // empty, and the reply is 200 with an empty defaultKms. Other errors are logged and answered as
  // a store failure.
  auto def = bridge_->DefaultKMS(ctx);
  if (def) {
    name = def->Provider.Name;
  } else if (def.error() != conf::ErrDefaultKMSProviderNotFound) {
    logger::LogIf(ctx, def.error());
    writeAPIErrorResponse(w, kStoreReadFailure);
    return;
  }
  writeAPIResponse(w, nlohmann::ordered_json{{"defaultKms", name}}, 200);
}

void vorereroHandlers::UpdateEncryptionConfigHandler(http::ResponseWriter& w, http::Request& r) const {
  Context ctx = cmd::newContext(r, w, "UpdateEncryptionConfigHandler");
  if (!adminOnly(ctx, w, r)) return;
  auto doc = readJSONBody(ctx, w, r, {});
  if (!doc) return;
  std::string name;
  if (!jsonFields(*doc).Text("defaultKms", name)) {
    logger::LogIf(ctx, errKMSRequestFormat);
    writeAPIErrorResponse(w, cmd::ErrMalformedJSON);
    return;
  }
  // The name is not checked here; an error from the facade becomes the reply. On success the
  // requested name is echoed without a second read.
  if (Error err = bridge_->SetDefaultKMS(ctx, name)) {
    logger::LogIf(ctx, err);
    writeBridgeConfigChangeError(w, err);
    return;
  }
  writeAPIResponse(w, nlohmann::ordered_json{{"defaultKms", name}}, 200);
}

void vorereroHandlers::ListKMSConfigsHandler(http::ResponseWriter& w, http::Request& r) const {
  Context ctx = cmd::newContext(r, w, "ListKMSConfigsHandler");
  if (!adminOnly(ctx, w, r)) return;
  auto providers = bridge_->GetKMSProviders(ctx);
  if (!providers) {
    logger::LogIf(ctx, providers.error());
    writeAPIErrorResponse(w, kStoreReadFailure);
    return;
  }
  // Created as an array so that a store without providers answers [] and not null, which is what a
  // default-constructed JSON value would give.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& p : *providers) {
    auto rotated = rotatedKeysJSON(ctx, p);
    if (!rotated) {
      logger::LogIf(ctx, errors::Errorf("could not list rotated keys for kms: {}, err: {}", p.Provider.ID.String(),
                                        rotated.error()));
      // A provider whose rotated keys cannot be listed is logged and left out, and the others are
      // still returned with 200. A name absent from this list may therefore still exist.
      continue;
    }
    list.push_back(detailsJSON(p.Provider, std::move(*rotated)));
  }
  writeAPIResponse(w, list, 200);
}

void vorereroHandlers::CreateKMSConfigHandler(http::ResponseWriter& w, http::Request& r) const {
  Context ctx = cmd::newContext(r, w, "CreateKMSConfigHandler");
  if (!adminOnly(ctx, w, r)) return;
  auto req = parseCreateKMSConfig(ctx, w, r);
  if (!req) return;
  std::string material;
  // Only a provider without Vault settings brings its own key. The text is decoded before the
  // store is changed, so bad base64 ends in 400 with nothing added. For example, "AAECAw=="
  // becomes the four bytes 0, 1, 2 and 3. For Vault, material stays empty.
  if (!req->Vault) {
    auto key = decodeStdBase64(req->Key);
    if (!key) {
      logger::LogIf(ctx, key.error());
      writeAPIErrorRecord(w, 400, key.error().Message(), "CreateKMSConfigHandlerError");
      return;
    }
    material = std::move(*key);
  }
  conf::KMSProviderMetadata metadata{.Vault = req->Vault};
  if (Error err = bridge_->AddKMSProvider(ctx, req->Name, req->KeyID, material, metadata, req->Credentials)) {
    logger::LogIf(ctx, err);
    storeFailure(w, err);
    return;
  }
  // Reads the provider back so that the reply shows its type and active key as stored. The result
  // has three states: an error, success without a provider, and success with one; they are told
  // apart in that order below.
  auto p = bridge_->GetKMSProvider(ctx, req->Name);
  // Removed in between: the facade reports that as a refused change, yet
  // the change asked for was made; it reads as missing.
  if (!p && errors::Is(p.error(), conf::ErrKMSProviderNotFound)) p = std::optional<KMSProvider>();
  if (!p) {
    logger::LogIf(ctx, p.error());
    storeFailure(w, p.error());
    return;
  }
  // Read back missing: nothing to describe.
  if (!p->has_value()) {
    logger::LogIf(ctx, errors::Errorf("Could not find KMS config with NAME: {}", req->Name));
    writeAPIErrorResponse(w, cmd::ErrInternalError);
    return;
  }
  // The rotated list is given as empty for a provider just added, without asking its key source.
  writeAPIResponse(w, detailsJSON((*p)->Provider, nlohmann::ordered_json::array()), 201);
}

void vorereroHandlers::ReadKMSConfigHandler(http::ResponseWriter& w, http::Request& r) const {
  Context ctx = cmd::newContext(r, w, "ReadKMSConfigHandler");
  if (!adminOnly(ctx, w, r)) return;
  auto name = kmsNameOf(w, r);
  if (!name) return;
  auto p = bridge_->GetKMSProvider(ctx, *name);
  // The facade reports an unknown name as a refused change; it is the same
  // answer as no provider.
  if (!p && errors::Is(p.error(), conf::ErrKMSProviderNotFound)) p = std::optional<KMSProvider>();
  if (!p) {
    logger::LogIf(ctx, p.error());
    writeAPIErrorResponse(w, kStoreReadFailure);
    return;
  }
  // The error must be ruled out first, since has_value reaches into the result. A missing provider
  // is 404 with no body here, whereas the create handler treats the same state as an internal
  // error.
  if (!p->has_value()) {
    logger::LogIf(ctx, errors::Errorf("Could not find KMS config with NAME: {}", *name));
    writeAPIResponse(w, std::nullopt, 404);
    return;
  }
  // With a single provider there is nothing else to return, so a failure here fails the request,
  // unlike in the list.
  auto rotated = rotatedKeysJSON(ctx, **p);
  if (!rotated) {
    logger::LogIf(ctx, rotated.error());
    writeAPIErrorRecord(w, 500, rotated.error().Message(), "ReadKMSConfigHandler");
    return;
  }
  writeAPIResponse(w, detailsJSON((*p)->Provider, std::move(*rotated)), 200);
}

void vorereroHandlers::DeleteKMSConfigHandler(http::ResponseWriter& w, http::Request& r) const {
  Context ctx = cmd::newContext(r, w, "DeleteKMSConfigHandler");
  if (!adminOnly(ctx, w, r)) return;
  auto name = kmsNameOf(w, r);
  if (!name) return;
  // An unknown name gets no special case here, unlike in the read handler: whatever error the
  // facade returns goes through storeFailure.
  if (Error err = bridge_->DeleteKMSProvider(ctx, *name)) {
    logger::LogIf(ctx, err);
    storeFailure(w, err);
    return;
  }
  writeAPIResponse(w, std::nullopt, 204);
}

void vorereroHandlers::CreateKMSKeyHandler(http::ResponseWriter& w, http::Request& r) const {
  Context ctx = cmd::newContext(r, w, "CreateKMSKeyHandler");
  if (!adminOnly(ctx, w, r)) return;
  auto name = kmsNameOf(w, r);
  if (!name) return;
  auto doc = readJSONBody(ctx, w, r, {.emptyIsNull = true});
  if (!doc) return;
  std::string keyText;
  if (!jsonFields(*doc).Text("key", keyText)) {
    logger::LogIf(ctx, errKMSRequestFormat);
    writeAPIErrorResponse(w, cmd::ErrMalformedJSON);
    return;
  }
  // The key text is plain base64, as for creating a provider, and a decoding error is reported to
  // the caller with its own message.
  auto material = decodeStdBase64(keyText);
  if (!material) {
    logger::LogIf(ctx, material.error());
    writeAPIErrorRecord(w, 400, material.error().Message(), "CreateKmsKeyHandlerError");
    return;
  }
  // Reached only when both the name and the key text have been accepted, so a malformed request
  // leaves the provider's keys alone. The reply is built from the key returned here, with no
  // second read.
  auto key = bridge_->RotateKMSKey(ctx, *name, *material);
  if (!key) {
    logger::LogIf(ctx, key.error());
    writeBridgeConfigChangeError(w, key.error());
    return;
  }
  // The plain form: deactivated always written, the zero time here.
  writeAPIResponse(w,
                   nlohmann::ordered_json{{"id", key->ID},
                                          {"activated", conf::FormatTime(key->Activated)},
                                          {"deactivated", conf::FormatTime(conf::Time{})}},
                   201);
}

void vorereroHandlers::DeleteKMSKeyHandler(http::ResponseWriter& w, http::Request& r) const {
  Context ctx = cmd::newContext(r, w, "DeleteKMSKeyHandler");
  if (!adminOnly(ctx, w, r)) return;
  auto name = kmsNameOf(w, r);
  if (!name) return;
  // The request names only the provider, not a key: what is revoked is whichever key is active
  // when the call is made. No body is read, and success answers 204 without one.
  if (Error err = bridge_->RevokeActiveKMSKey(ctx, *name)) {
    logger::LogIf(ctx, err);
    writeBridgeConfigChangeError(w, err);
    return;
  }
  writeAPIResponse(w, std::nullopt, 204);
}

}  // namespace vorerero::bridge::admin
