#include "pkg/secrets/storage/postgres_storage.h"

#include <openssl/crypto.h>

#include <cctype>
#include <chrono>

#include "pkg/secrets/storage/cipher.h"

namespace vorerero::secrets {

namespace {

// The prefix as a literal inside a LIKE pattern (escape character "\").
std::string likeLiteral(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

// The prefix as a literal inside a POSIX regular expression: "\" before
// any other ASCII character that is not a letter or digit is that
// character itself.
std::string regexLiteral(const std::string& s) {
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && !std::isalnum(u)) out += '\\';
    out += c;
  }
  return out;
}

class postgresStorage final : public StorageBackend {
 public:
  postgresStorage(std::shared_ptr<const storage::SealKey> key, pdb::DB db) : key_(std::move(key)), db_(std::move(db)) {}
  postgresStorage(const postgresStorage&) = delete;
  postgresStorage& operator=(const postgresStorage&) = delete;

  Error Delete(const Context& ctx, const std::string& path) override {
    auto r = db_.Exec(ctx, "DELETE FROM secrets WHERE key = $1", path);
    db_.ConfigChanged();
    return r ? Error() : r.error();
  }

  // The distinct next path elements under prefix + "/": what follows it up
  // to and including the next "/", or to the end of the key.
  Result<std::vector<std::string>> List(const Context& ctx, const std::string& prefix) override {
    VORERERO_TRY(auto rows, db_.Query(ctx, "SELECT DISTINCT substring(key from $1) FROM secrets WHERE key LIKE $2",
                                      regexLiteral(prefix) + "/(.*?(/|$))", likeLiteral(prefix) + "/%"));
    std::vector<std::string> names;
    names.reserve(rows.size());
    for (const pdb::Row& row : rows) {
      VORERERO_TRY(auto name, row.Get<std::string>(0));
      names.push_back(std::move(name));
    }
    return names;
  }

  Result<std::optional<std::string>> Read(const Context& ctx, const std::string& path) override {
    // The sealed row may come from the configuration cache; the plain
    // value is opened per read and never kept.
    VORERERO_TRY(auto rows,
                 db_.ConfigQuery(ctx, "SELECT key, value, salt, last_modified FROM secrets WHERE key = $1", path));
    if (rows.empty()) return std::optional<std::string>();
    const pdb::Row row = rows[0];
    VORERERO_TRY(auto value, row.Get<pdb::Bytes>("value"));
    VORERERO_TRY(auto salt, row.Get<pdb::Bytes>("salt"));
    VORERERO_TRY(auto plain, key_->For(path, salt.data).Open(value.data));
    return std::optional<std::string>(std::move(plain));
  }

  Error Teardown() override { return {}; }

  Error Write(const Context& ctx, const std::string& path, const std::string& value) override {
    const std::string salt = storage::NewSalt();
    VORERERO_TRY(auto sealed, key_->For(path, salt).Seal(value));
    auto r = db_.Exec(ctx,
                      "INSERT INTO secrets (key, value, salt, last_modified) VALUES ($1, $2, $3, $4) "
                      "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, salt = EXCLUDED.salt, "
                      "last_modified = EXCLUDED.last_modified",
                      path, pdb::Bytes{std::move(sealed)}, pdb::Bytes{salt}, std::chrono::system_clock::now());
    db_.ConfigChanged();
    return r ? Error() : r.error();
  }

 private:
  std::shared_ptr<const storage::SealKey> key_;
  pdb::DB db_;
};

}  // namespace

std::shared_ptr<SecretsStorage> NewPostgresStorage(std::string id, std::shared_ptr<const storage::SealKey> key,
                                                   pdb::DB db) {
  return std::make_shared<SecretsStorage>(std::move(id),
                                          std::make_shared<postgresStorage>(std::move(key), std::move(db)));
}

std::shared_ptr<SecretsStorage> NewPostgresStorage(std::string id, std::string passphrase, pdb::DB db) {
  auto key = storage::SealKey::Legacy(passphrase);
  OPENSSL_cleanse(passphrase.data(), passphrase.size());
  return NewPostgresStorage(std::move(id), std::move(key), std::move(db));
}

}  // namespace vorerero::secrets
