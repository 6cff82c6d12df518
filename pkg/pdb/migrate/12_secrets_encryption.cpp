/*
 * Adds the columns that sealed secrets need and, when the gateway keeps its secrets in Postgres,
 * encrypts each stored value in place. Up loads the master passphrase, stores a check value for it
 * on the gateways, and SealAll then walks the table page by page in key order.
 */
#include <openssl/crypto.h>

#include "pkg/pdb/migrate/all.h"
#include "pkg/pdb/migrate/master_passphrase.h"
#include "pkg/secrets/storage/cipher.h"

namespace vorerero::pdb::migrate {

namespace {

constexpr int kSecretsPage = 100;

// Wipes the passphrase when the migration is done with it.
struct Wiped {
  std::string value;
  ~Wiped() { OPENSSL_cleanse(value.data(), value.size()); }
};

// Must run once only: nothing in the loop tells a sealed value from a plain one, so a second run
// would seal it twice.
Error SealAll(Tx& tx, const std::string& passphrase) {
  std::string last;
  for (;;) {
    VORERERO_TRY(auto rows, tx.Query("SELECT key, value FROM secrets WHERE key > $1 ORDER BY key ASC LIMIT $2", last,
                                     kSecretsPage));
    for (const Row& row : rows) {
      VORERERO_TRY(auto key, row.Get<std::string>("key"));
      // The plain value is wiped where it was read, not moved out first.
      auto value = row.Get<Bytes>("value");
      if (!value) return value.error();
      // Each row gets a new salt, and the cipher also takes the row's key. The salt is saved
      // beside the value because opening it needs the same one.
      std::string salt = secrets::storage::NewSalt();
      auto sealed = secrets::storage::getCipher(passphrase, key, salt).Seal(value->data);
      // Comes before the check of the result, so the plain value is wiped when sealing fails too.
      OPENSSL_cleanse(value->data.data(), value->data.size());
      if (!sealed) return sealed.error();
      VORERERO_RETURN_IF_ERROR(
          tx.Exec("UPDATE secrets SET value = $1, salt = $2 WHERE key = $3", Bytes{*sealed}, Bytes{salt}, key));
      last = key;
    }
    if (rows.size() < kSecretsPage) return {};
  }
}

Error Up(Tx& tx) {
  // The temporary defaults let NOT NULL columns be added to tables that have rows. Dropping them
  // afterwards makes later inserts supply a hash and a salt.
  if (Error e = ExecAll(tx, {
                                "UPDATE backends SET trust_id = '', secrets_storage_id = 'default' WHERE name = '#WBC'",
                                "ALTER TABLE gateways ADD COLUMN secrets_storage_hash VARCHAR NOT NULL DEFAULT ''",
                                "ALTER TABLE gateways ALTER COLUMN secrets_storage_hash DROP DEFAULT",
                                "ALTER TABLE secrets ADD COLUMN salt BYTEA NOT NULL DEFAULT ''::bytea",
                                "ALTER TABLE secrets ALTER COLUMN salt DROP DEFAULT",
                                "ALTER TABLE secrets ADD COLUMN last_modified TIMESTAMP NOT NULL DEFAULT NOW()",
                            }))
    return e;
  VORERERO_TRY(auto kind, tx.QueryRow("SELECT secrets_storage_type FROM gateways LIMIT 1"));
  auto type = kind.Get<std::string>(0);  // read in place: moved out, g++ 12 warns of it falsely
  if (!type) return type.error();
  // With other storage types no passphrase is read and the rows stay as they are.
  if (*type != "postgres") return {};

  auto loaded = loadMasterPassphraseFromConfigFile();
  if (!loaded) return loaded.error();
  Wiped passphrase{std::move(*loaded)};
  VORERERO_RETURN_IF_ERROR(tx.Exec("UPDATE gateways SET secrets_storage_hash = $1",
                                   secrets::storage::PassphraseCheckValue(passphrase.value)));
  return SealAll(tx, passphrase.value);
}

}  // namespace

Migration M12SecretsEncryption() { return {12, "secrets_encryption", Up, NoOp}; }

}  // namespace vorerero::pdb::migrate
