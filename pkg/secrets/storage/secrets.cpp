/*
 * Turns typed requests for backend credentials, IAM records, certificates and KMS material into
 * operations on string values held by one shared backend. A typed accessor first checks for a
 * backend, so that its error tells which kind of secret was asked for, then builds the path and
 * goes through the raw Read, Write, List or Delete, which forward the call. Values that need
 * structure are stored as JSON text and checked again on the way out; the others are stored as
 * given. Absence takes two forms: the credential and KMS readers turn it into an error, while the
 * IAM, TLS and ACME readers pass nullopt on.
 */
#include "pkg/secrets/storage/secrets.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"

namespace vorerero::secrets {

// The text doubles as the start of the message built in readBackendEntry, so changing it changes
// what callers see there.
const Error ErrSecretNotFound = errors::New("secret not found");
const Error ErrInvalidPath = errors::New("invalid path");

namespace {

using ordered_json = nlohmann::ordered_json;

// Feeds the parts to one hasher in turn, so the digest is that of their concatenation: {"ab", "c"}
// gives the same hex as "abc". Stored entries are found again only while the order of the parts
// and the hex form stay the same.
std::string sha256Hex(std::initializer_list<std::string_view> texts) {
  digest::Hasher h(digest::Algorithm::kSHA256);
  for (std::string_view t : texts) h.Update(t);
  return encoding::HexEncode(h.Sum());
}

// Shared by the key pair and the key file, so writing one replaces the other.
std::string credPath(const UUID& backend) { return "cred/" + backend.String(); }
// Hashing gives a name of fixed length and plain hex digits whatever characters the user key
// holds. It cannot be turned back into the key, which is why ListIAMUsers returns records and not
// user keys.
std::string iamUserPath(const std::string& userKey) { return "iam/user/" + sha256Hex({userKey}); }
// The id goes in unhashed, which lets ListIAMAccessKeys return the listed names as key ids.
std::string iamKeyPath(const std::string& keyID) { return "iam/key/" + keyID; }
std::string kmsCredPath(const std::string& provider) { return "kms/cred/" + sha256Hex({provider}); }
std::string kmsKeyPath(const std::string& provider, const std::string& keyID) {
  return "kms/key/" + sha256Hex({provider, keyID});
}

// The {:?} format quotes and escapes the name, so a name u"1 is shown as "u\"1".
Error undefinedFor(std::string_view what, std::string_view name) {
  return errors::Errorf("secret storage not defined for {} {:?}", what, name);
}

// The decoder's complaint never quotes the stored bytes: they are secret.
Error undecodable(std::string_view what) { return errors::Errorf("stored {} is not valid JSON", what); }

// The object stored at a backend's entry, or ErrSecretNotFound.
Result<ordered_json> readBackendEntry(const SecretsStorage& s, const Context& ctx, const UUID& backend) {
  // A failing backend read returns from here with the backend's own error; only a successful read
  // without a value goes on to become ErrSecretNotFound.
  VORERERO_TRY(auto value, s.Read(ctx, credPath(backend)));
  // The sentinel is passed as an argument rather than as text, so errors::Is still recognises it
  // under the longer message.
  if (!value) return Unexpected(errors::Errorf("{} for backend: {}", ErrSecretNotFound, backend.String()));
  // The last argument turns exceptions off: bad input comes back as a discarded value, which the
  // next line tests. Scalars and arrays parse well but are refused too, since the callers look
  // members up by name.
  auto j = ordered_json::parse(*value, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Unexpected(undecodable("backend credentials"));
  return j;
}

// A text member of a decoded object: "" when missing or null.
Result<std::string> textMember(const ordered_json& j, const char* name, std::string_view what) {
  // A missing member is not an error, because an entry of the other kind lacks it: reading a key
  // file entry as a pair yields two empty strings. A member of another type, such as the number 7,
  // does fail.
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Unexpected(undecodable(what));
  return it->get<std::string>();
}

// The plain answer of the raw operations. Typed accessors check backend_ before calling them, so
// their callers get the more specific message instead.
const Error ErrNoBackend = errors::New("secret storage not defined");

}  // namespace

Error SecretsStorage::Delete(const Context& ctx, const std::string& path) const {
  return backend_ ? backend_->Delete(ctx, path) : ErrNoBackend;
}

Result<std::vector<std::string>> SecretsStorage::List(const Context& ctx, const std::string& prefix) const {
  if (!backend_) return Unexpected(ErrNoBackend);
  return backend_->List(ctx, prefix);
}

Result<std::optional<std::string>> SecretsStorage::Read(const Context& ctx, const std::string& path) const {
  if (!backend_) return Unexpected(ErrNoBackend);
  return backend_->Read(ctx, path);
}

// Unlike the other raw operations, this succeeds without a backend, as there is nothing to tear
// down.
Error SecretsStorage::Teardown() const { return backend_ ? backend_->Teardown() : Error(); }

Error SecretsStorage::Write(const Context& ctx, const std::string& path, const std::string& value) const {
  return backend_ ? backend_->Write(ctx, path, value) : ErrNoBackend;
}

// Backend credentials.

Error SecretsStorage::WriteBackendCreds(const Context& ctx, const UUID& backend, const BackendCreds& creds) const {
  if (!backend_) return undefinedFor("backend", backend.String());
  // The ordered JSON type keeps members in the order given here, so the stored text always has
  // accessKey before secretKey.
  ordered_json j{{"accessKey", creds.AccessKey}, {"secretKey", creds.SecretKey}};
  return Write(ctx, credPath(backend), j.dump());
}

Result<BackendCreds> SecretsStorage::ReadBackendCreds(const Context& ctx, const UUID& backend) const {
  if (!backend_) return Unexpected(undefinedFor("backend", backend.String()));
  // Absence, bad JSON and backend failures all leave through this line, so the member reads below
  // work on an object.
  VORERERO_TRY(auto j, readBackendEntry(*this, ctx, backend));
  BackendCreds creds;
  VORERERO_TRY(creds.AccessKey, textMember(j, "accessKey", "backend credentials"));
  VORERERO_TRY(creds.SecretKey, textMember(j, "secretKey", "backend credentials"));
  return creds;
}

Error SecretsStorage::DeleteBackendCreds(const Context& ctx, const UUID& backend) const {
  if (!backend_) return undefinedFor("backend", backend.String());
  return Delete(ctx, credPath(backend));
}

Error SecretsStorage::WriteBackendJSON(const Context& ctx, const UUID& backend, const std::string& json) const {
  if (!backend_) return undefinedFor("backend", backend.String());
  // A key file may hold bytes that are not valid UTF-8, on which dump() would throw. Base64 keeps
  // the JSON plain ASCII and brings the file back byte for byte.
  ordered_json j{{"JSON", encoding::Base64Encode(json)}};
  return Write(ctx, credPath(backend), j.dump());
}

Result<std::string> SecretsStorage::ReadBackendJSON(const Context& ctx, const UUID& backend) const {
  if (!backend_) return Unexpected(undefinedFor("backend", backend.String()));
  VORERERO_TRY(auto j, readBackendEntry(*this, ctx, backend));
  VORERERO_TRY(auto encoded, textMember(j, "JSON", "backend key file"));
  auto decoded = encoding::Base64Decode(encoded);
  // Uses a fixed message in place of the decoder's error, so that no part of the stored key file
  // can show up in it.
  if (!decoded) return Unexpected(errors::New("stored backend key file is not valid base64"));
  return std::move(*decoded);
}

// IAM records.

Result<std::optional<std::string>> SecretsStorage::ReadIAMUser(const Context& ctx, const std::string& userKey) const {
  if (!backend_) return Unexpected(undefinedFor("iam user", userKey));
  return Read(ctx, iamUserPath(userKey));
}

Error SecretsStorage::WriteIAMUser(const Context& ctx, const std::string& userKey, const std::string& value) const {
  if (!backend_) return undefinedFor("user", userKey);
  return Write(ctx, iamUserPath(userKey), value);
}

Error SecretsStorage::DeleteIAMUser(const Context& ctx, const std::string& userKey) const {
  if (!backend_) return undefinedFor("user", userKey);
  return Delete(ctx, iamUserPath(userKey));
}

Result<std::vector<std::string>> SecretsStorage::ListIAMUsers(const Context& ctx) const {
  if (!backend_) return Unexpected(errors::New("secret storage not defined for iam user list"));
  // The backend returns names relative to the prefix, so the full path has to be put together
  // again for each read.
  VORERERO_TRY(auto names, List(ctx, "iam/user"));
  std::vector<std::string> values;
  for (const std::string& name : names) {
    VORERERO_TRY(auto value, Read(ctx, "iam/user/" + name));
    // A listed name may have no value of its own, such as a deeper level listed as "deeper/", or
    // an entry deleted since the listing. It is skipped, whereas a failing read ends the whole
    // call with that error.
    if (value) values.push_back(std::move(*value));
  }
  return values;
}

Result<std::optional<std::string>> SecretsStorage::ReadIAMAccessKey(const Context& ctx,
                                                                    const std::string& keyID) const {
  if (!backend_) return Unexpected(undefinedFor("iam key", keyID));
  return Read(ctx, iamKeyPath(keyID));
}

Error SecretsStorage::WriteIAMAccessKey(const Context& ctx, const std::string& keyID, const std::string& value) const {
  if (!backend_) return undefinedFor("iam key", keyID);
  return Write(ctx, iamKeyPath(keyID), value);
}

Error SecretsStorage::DeleteIAMAccessKey(const Context& ctx, const std::string& keyID) const {
  if (!backend_) return undefinedFor("iam key", keyID);
  return Delete(ctx, iamKeyPath(keyID));
}

Result<std::vector<std::string>> SecretsStorage::ListIAMAccessKeys(const Context& ctx) const {
  if (!backend_) return Unexpected(errors::New("secret storage not defined for iam key list"));
  return List(ctx, "iam/key");
}

// TLS and ACME.

namespace {
const Error ErrNoTLSStorage = errors::New("secret storage not defined for Vorerero TLS");
const Error ErrNoACMEStorage = errors::New("secret storage not defined for ACME");
}  // namespace

Result<TLSCert> SecretsStorage::ReadTLSCert(const Context& ctx) const {
  if (!backend_) return Unexpected(ErrNoTLSStorage);
  TLSCert tls;
  // Each part is read on its own and an absent one stays nullopt, so success does not mean that
  // both are there; the caller has to check.
  VORERERO_TRY(tls.Cert, Read(ctx, "tls/publicCert"));
  VORERERO_TRY(tls.Key, Read(ctx, "tls/privateKey"));
  return tls;
}

Error SecretsStorage::WriteTLSCert(const Context& ctx, const std::string& cert, const std::string& key) const {
  if (!backend_) return ErrNoTLSStorage;
  VORERERO_RETURN_IF_ERROR(Write(ctx, "tls/publicCert", cert));
  // The entries are two separate writes: an error returned here comes after the certificate has
  // already been stored.
  return Write(ctx, "tls/privateKey", key);
}

Error SecretsStorage::DeleteTLSCert(const Context& ctx, const std::string& name) const {
  if (!backend_) return ErrNoTLSStorage;
  return Delete(ctx, "tls/" + name);
}

Result<std::optional<std::string>> SecretsStorage::ReadACME(const Context& ctx, const std::string& name) const {
  if (!backend_) return Unexpected(ErrNoACMEStorage);
  return Read(ctx, "acme/" + name);
}

Error SecretsStorage::WriteACME(const Context& ctx, const std::string& name, const std::string& value) const {
  if (!backend_) return ErrNoACMEStorage;
  return Write(ctx, "acme/" + name, value);
}

Error SecretsStorage::DeleteACME(const Context& ctx, const std::string& name) const {
  if (!backend_) return ErrNoACMEStorage;
  return Delete(ctx, "acme/" + name);
}

// KMS providers.

namespace {
// Separate from undefinedFor because the word "creds" follows the quoted provider name in this
// message.
Error undefinedForKMS(const std::string& provider) {
  return errors::Errorf("secret storage not defined for KMS {:?} creds", provider);
}
}  // namespace

Error SecretsStorage::WriteKMSCreds(const Context& ctx, const std::string& provider,
                                    const std::vector<std::string>& creds) const {
  if (!backend_) return undefinedForKMS(provider);
  // The parentheses matter: with braces the JSON library may take the vector as one element of a
  // new list and nest the array. An empty vector is stored as [], which reads back as an empty
  // list and not as absent.
  return Write(ctx, kmsCredPath(provider), ordered_json(creds).dump());
}

Result<std::vector<std::string>> SecretsStorage::ReadKMSCreds(const Context& ctx, const std::string& provider) const {
  if (!backend_) return Unexpected(undefinedForKMS(provider));
  VORERERO_TRY(auto value, Read(ctx, kmsCredPath(provider)));
  if (!value) return Unexpected(errors::Errorf("secret for KMS {} not found", provider));
  auto j = ordered_json::parse(*value, nullptr, false);
  // A stored JSON null counts as an empty list. Failed parsing is a type of its own and not null,
  // so it falls through to the next check.
  if (j.is_null()) return std::vector<std::string>{};
  if (j.is_discarded() || !j.is_array()) return Unexpected(undecodable("KMS credentials"));
  std::vector<std::string> creds;
  for (const auto& c : j) {
    // One element that is not a string fails the whole read, so callers never get a shortened list
    // of login values.
    if (!c.is_string()) return Unexpected(undecodable("KMS credentials"));
    creds.push_back(c.get<std::string>());
  }
  return creds;
}

Error SecretsStorage::DeleteKMSCreds(const Context& ctx, const std::string& provider) const {
  if (!backend_) return undefinedForKMS(provider);
  return Delete(ctx, kmsCredPath(provider));
}

Error SecretsStorage::WriteKMSKey(const Context& ctx, const std::string& provider, const std::string& keyID,
                                  const std::string& pem) const {
  if (!backend_) return undefinedFor("KMS key", keyID);
  return Write(ctx, kmsKeyPath(provider, keyID), pem);
}

Result<std::string> SecretsStorage::ReadKMSKey(const Context& ctx, const std::string& provider,
                                               const std::string& keyID) const {
  if (!backend_) return Unexpected(undefinedFor("KMS key", keyID));
  VORERERO_TRY(auto pem, Read(ctx, kmsKeyPath(provider, keyID)));
  if (!pem) return Unexpected(errors::Errorf("secret for KMS key {} not found", keyID));
  // The optional is a named object, so without the move the key text would be copied into the
  // result.
  return std::move(*pem);
}

Error SecretsStorage::DeleteKMSKey(const Context& ctx, const std::string& provider, const std::string& keyID) const {
  if (!backend_) return undefinedFor("KMS key", keyID);
  return Delete(ctx, kmsKeyPath(provider, keyID));
}

}  // namespace vorerero::secrets
