// The key manager over a Vault transit engine: Vault makes and seals each
// data key; the sealed form is Vault's ciphertext text.
#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <mutex>

#include "pkg/base/encoding.h"
#include "pkg/secrets/auth/login.h"
#include "pkg/secrets/kms/kms.h"
#include "pkg/secrets/vault/vault.h"

namespace vorerero::kms {

namespace {

using vault::json;

// A missing reply, a missing entry and an entry that is not a string each get their own error, so
// callers hold plain text or a message that says which of the three happened. The reply is tested
// before it is dereferenced.
Result<std::string> textEntry(const std::optional<vault::Secret>& reply, const char* name) {
  if (!reply) return Unexpected(errors::New("invalid key returned from vault, empty reply"));
  auto it = reply->Data.find(name);
  if (it == reply->Data.end()) return Unexpected(errors::Errorf("invalid key returned from vault, missing {}", name));
  if (!it->is_string()) return Unexpected(errors::Errorf("invalid key returned from vault, {} is not a string", name));
  return it->get<std::string>();
}

// The decoded length is compared with the fixed size of DataKey before the copy, because a longer
// text would write past the array and a shorter one would leave zero bytes in the key. Text that
// decodes to 16 bytes fails with "invalid content key length: 16".
Result<DataKey> dataKeyOf(const std::string& b64) {
  auto plain = encoding::Base64Decode(b64);
  if (!plain) return Unexpected(plain.error());
  DataKey key{};
  if (plain->size() != key.size()) return Unexpected(errors::Errorf("invalid content key length: {}", plain->size()));
  std::copy(plain->begin(), plain->end(), key.begin());
  return key;
}

// Holds no key material: each GenerateKey or UnsealKey is one write to Vault, and the paths are
// made by appending to enginePath_, which must already end in a slash. The only state that changes
// after construction is the renewal callback.
class vaultKMS final : public KMS {
 public:
  vaultKMS(std::shared_ptr<vault::Logical> v, std::string enginePath, std::function<void()> cancelRenew)
      : v_(std::move(v)), enginePath_(std::move(enginePath)), cancelRenew_(std::move(cancelRenew)) {}
  // Dropping the last reference ends the token renewal. An earlier explicit Close does no harm,
  // since the second one finds no callback.
  ~vaultKMS() override { Close(); }

  Result<GeneratedKey> GenerateKey(const Context& ctx, const std::string& keyID, const KeyContext& c) override {
    // The label ties the sealed key to its key ID and context; UnsealKey has to send the same
    // label when the Vault key is derived. For "gse" with an empty context the label is "gse{}",
    // sent as "Z3Nle30=". The 256 bits are the 32 bytes that dataKeyOf accepts.
    json data = {{"context", encoding::Base64Encode(prepareLabel(keyID, c))}, {"bits", 256}};
    VORERERO_TRY(auto reply, v_->Write(ctx, enginePath_ + "datakey/plaintext/" + keyID, data));
    // Both entries are checked for presence before either is checked for type. An empty reply
    // passes these two tests and is refused by textEntry below.
    if (reply && !reply->Data.contains("plaintext")) {
      return Unexpected(errors::New("invalid key returned from vault, missing plaintext"));
    }
    if (reply && !reply->Data.contains("ciphertext")) {
      return Unexpected(errors::New("invalid key returned from vault, missing ciphertext"));
    }
    VORERERO_TRY(std::string plain, textEntry(reply, "plaintext"));
    VORERERO_TRY(std::string sealed, textEntry(reply, "ciphertext"));
    VORERERO_TRY(DataKey key, dataKeyOf(plain));
    return GeneratedKey{.Plain = key, .Sealed = std::move(sealed)};
  }

  Result<DataKey> UnsealKey(const Context& ctx, const std::string& keyID, const std::string& sealed,
                            const KeyContext& c) override {
    json data = {{"context", encoding::Base64Encode(prepareLabel(keyID, c))}, {"ciphertext", sealed}};
    VORERERO_TRY(auto reply, v_->Write(ctx, enginePath_ + "decrypt/" + keyID, data));
    VORERERO_TRY(std::string plain, textEntry(reply, "plaintext"));
    return dataKeyOf(plain);
  }

  // The reply's content is not looked at: a write that went through gives an empty Error, which
  // tests as false.
  Error Rotate(const Context& ctx, const std::string& keyID) override {
    auto reply = v_->Write(ctx, enginePath_ + "keys/" + keyID + "/rotate", json::object());
    return reply ? Error() : reply.error();
  }

  // Makes one list request and then one read per key name. A key whose read fails is reported and
  // skipped, while a reply of the wrong shape fails the whole call and drops what was gathered.
  Result<std::vector<Key>> RotatedKeys(const Context& ctx) override {
    VORERERO_TRY(auto list, v_->List(ctx, enginePath_ + "keys"));
    std::vector<Key> out;
    // No reply to the list means the engine has no keys, which is an empty result and not an
    // error.
    if (!list) return out;
    auto names = list->Data.find("keys");
    if (names == list->Data.end() || !names->is_array()) {
      return Unexpected(errors::New("invalid response from vault list keys"));
    }
    for (const auto& n : *names) {
      if (!n.is_string()) {
        return Unexpected(
            errors::Errorf("invalid key name format in vault response, expected {} to be a string", n.dump()));
      }
      const std::string name = n.get<std::string>();
      auto read = v_->Read(ctx, enginePath_ + "keys/" + name);
      if (!read) {
        // The Vault error names paths and codes, never a token.
        fmt::print("failed to read key.. {}, err: {}\n", name, read.error().Message());
        // Pushes the line out at once, even where stdout is buffered.
        std::fflush(stdout);
        continue;
      }
      if (!*read) continue;  // removed since the list
      auto versions = (*read)->Data.find("keys");
      if (versions == (*read)->Data.end() || !versions->is_object()) {
        return Unexpected(errors::Errorf("invalid key ver for {} in vault response", name));
      }
      // The map goes from version to creation time in seconds, and each version becomes a Key of
      // its own under the same ID: "k1" rotated once gives versions "1" and "2".
      for (const auto& [version, created] : versions->items()) {
        auto text = vault::NumberText(created);
        if (!text) {
          return Unexpected(
              errors::Errorf("key {} version {}: expected a JSON number, got {}", name, version, created.dump()));
        }
        int64_t secs = 0;
        auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), secs);
        // The whole text must be an integer. For "1.5" from_chars reads 1 and stops at the dot, so
        // end falls short of the text's end and the number is refused.
        if (ec != std::errc() || end != text->data() + text->size()) {
          return Unexpected(errors::Errorf("key {} version {}: parsing the number {} failed", name, version, *text));
        }
        out.push_back(Key{.ID = name,
                          .Activated = std::chrono::system_clock::time_point(std::chrono::seconds(secs)),
                          .Deactivated = {},
                          .Version = version});
      }
    }
    return out;
  }

  // The callback is taken out under the lock and run after it is released, so racing calls run it
  // once at most and it never runs with mu_ held.
  void Close() override {
    std::function<void()> cancel;
    {
      std::lock_guard lock(mu_);
      cancel = std::move(cancelRenew_);
      // A moved-from std::function has an unspecified value, so it is emptied explicitly for the
      // next Close to see.
      cancelRenew_ = nullptr;
    }
    if (cancel) cancel();
  }

 private:
  std::shared_ptr<vault::Logical> v_;
  const std::string enginePath_;
  std::mutex mu_;  // guards cancelRenew_
  std::function<void()> cancelRenew_;
};

}  // namespace

// Login comes before the manager is built, so a failed login returns its error and no manager
// exists.
Result<std::shared_ptr<KMS>> NewVaultKMS(const std::string& endpoint, const std::string& enginePath,
                                         const std::string& authType, std::chrono::nanoseconds retryDelay,
                                         const std::vector<std::string>& credentials) {
  VORERERO_TRY(auto client, vault::Client::New(endpoint));
  VORERERO_TRY(auto cancel, secrets::auth::Login(client, authType, retryDelay, credentials));
  // Brings the path to exactly one trailing slash: "transit" and "transit//" both become
  // "transit/".
  std::string path = enginePath;
  while (path.ends_with('/')) path.pop_back();
  path += '/';
  return std::shared_ptr<KMS>(std::make_shared<vaultKMS>(client, std::move(path), std::move(cancel)));
}

}  // namespace vorerero::kms
