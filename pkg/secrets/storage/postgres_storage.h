// The secrets storage in the table "secrets" of the system's own database.
// Every value is sealed on its own (cipher.h) under a key derived from the
// store's key and a fresh salt per write; a row read under another
// passphrase, or copied to another key, fails authentication.
//
// Each operation is one statement on the main pool, outside any
// transaction; a read may come from the handle's configuration cache
// (sealed, as stored). The storage relies on start-up having checked the
// passphrase against the record kept on the first start (OpenStoreKey).
#pragma once

#include <memory>
#include <string>

#include "pkg/pdb/db.h"
#include "pkg/secrets/storage/cipher.h"
#include "pkg/secrets/storage/secrets.h"

namespace vorerero::secrets {

// A storage with the given id over the database backend, sealing with key.
std::shared_ptr<SecretsStorage> NewPostgresStorage(std::string id, std::shared_ptr<const storage::SealKey> key,
                                                   pdb::DB db);
// The same for a store of the older format (SealKey::Legacy). REQUIRES: a
// non-empty passphrase (start-up refuses an empty one).
std::shared_ptr<SecretsStorage> NewPostgresStorage(std::string id, std::string passphrase, pdb::DB db);

}  // namespace vorerero::secrets
