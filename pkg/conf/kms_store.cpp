// KMS providers and their keys: add, rotate, revoke, change of default,
// deletion and the reads. The key-use history (virtual_bucket_used_keys)
// keeps every bucket with encryption on at one open period on the default
// provider's active key.
#include <algorithm>

#include "pkg/conf/errors.h"
#include "pkg/conf/internal.h"
#include "pkg/conf/json.h"
#include "pkg/conf/load.h"
#include "pkg/conf/postgres_storage.h"
#include "pkg/conf/rows.h"
#include "pkg/pdb/transaction.h"

namespace vorerero::conf {

namespace {

using detail::List;
using detail::Querier;

// The provider of that name, its row locked.
Result<std::shared_ptr<KMSProvider>> lockProvider(Querier& q, const std::string& name) {
  // The last argument appends FOR UPDATE, so another transaction asking for the same row waits
  // until this one ends. The loader also fills ActiveKey, but by a second query that takes no lock
  // on the key.
  std::array<pdb::Param, 1> params{name};
  return detail::firstOf(detail::loadKMSProviders(q, "kp.name = $1", params, true), ErrKMSProviderNotFound);
}

// A failure of a lookup inside a body: not-found as it is, others wrapped.
Error lookupFailed(const Error& err, const Error& not_found) {
  return err == not_found ? err : detail::selectFailed(err);
}

// The ids of the buckets with encryption on, their rows locked.
Result<std::vector<UUID>> lockEncryptedBuckets(Querier& q) {
  // The locks last until the transaction ends, so these buckets can't be changed while their key
  // periods are being moved.
  VORERERO_TRY(auto rows, q.Query("SELECT id FROM virtual_buckets WHERE encryption_enabled FOR UPDATE"));
  std::vector<UUID> ids;
  for (const pdb::Row& row : rows) {
    VORERERO_TRY(auto id, row.Get<UUID>(0));
    ids.push_back(id);
  }
  return ids;
}

// Takes no bucket locks. Both callers hold the provider's row lock and only ask whether the count
// is above zero; a bucket's switch to encryption locks the default provider too, so it can't slip
// in between the check and the commit.
Result<int64_t> countEncryptedBuckets(Querier& q) {
  return q.Count("SELECT count(*) FROM virtual_buckets WHERE encryption_enabled");
}

// The IS NULL condition leaves periods that ended earlier with their own end time. With no open
// period on the key nothing changes and there is no error.
Error closeKeyPeriods(Querier& q, const UUID& key_id, Time at) {
  return q.Exec(
      "UPDATE virtual_bucket_used_keys SET deactivated_at = $1 WHERE encryption_key_id = $2 AND deactivated_at IS NULL",
      at, key_id);
}

// Leaves deactivated_at out, which is what marks the period as open. The caller closes the
// bucket's previous period first, or the bucket would have two open ones.
Error openPeriod(Querier& q, const UUID& bucket_id, const UUID& key_id, Time at) {
  return q.Exec(
      "INSERT INTO virtual_bucket_used_keys (virtual_bucket_id, encryption_key_id, activated_at) "
      "VALUES ($1, $2, $3)",
      bucket_id, key_id, at);
}

// Writes all the columns besides the id, so p has to be a full record: a field left at its default
// would overwrite the stored value.
Error updateProvider(Querier& q, const KMSProvider& p) {
  return q.Exec(
      "UPDATE kms_providers SET name = $2, provider_type = $3, provider_metadata = $4::jsonb, active_key_id = $5, "
      "is_default = $6 WHERE id = $1",
      p.ID, p.Name, p.ProviderType, KMSProviderMetadataToJSON(p.ProviderMetadata), p.ActiveKeyID, p.Default);
}

}  // namespace

// The key row names its provider and the provider row names its active key, so the provider is
// inserted first, then the key, and then the provider is updated with the key's id. An error at
// any step undoes all of them.
Error PostgresStorage::AddKMSProvider(const Context& ctx, KMSProvider& provider, const std::string& master_key_id) {
  KMSProvider saved;
  Error err = change(ctx, [&](pdb::Tx& tx) -> Error {
    Querier q(tx);
    // The work is done on a copy, and the caller's provider gets its ID, Default and ActiveKeyID
    // only after the change succeeded. After a failed add its ID is still nil, so a second try
    // isn't refused as already saved.
    saved = provider;
    if (!saved.ID.IsNil()) return errors::Errorf("failed to add KMS {}: {}", saved.Name, ErrKMSProviderAlreadySaved);
    VORERERO_TRY(auto used, q.Count("SELECT count(*) FROM kms_providers WHERE name = $1", saved.Name));
    if (used > 0) return errors::Errorf("failed to add KMS {}: {}", saved.Name, ErrKMSProviderNameInUse);
    saved.ID = UUID::NewRandom();
    VORERERO_RETURN_IF_ERROR(
        q.Exec("INSERT INTO kms_providers (id, name, provider_type, provider_metadata, active_key_id, "
               "is_default) VALUES ($1, $2, $3, $4::jsonb, $5, $6)",
               saved.ID, saved.Name, saved.ProviderType, KMSProviderMetadataToJSON(saved.ProviderMetadata),
               saved.ActiveKeyID, saved.Default));
    // Only the empty string is refused; a single space passes. The provider row is already
    // inserted here, and returning the error takes it back with the transaction.
    if (master_key_id.empty()) return ErrKMSProviderBlankMasterKeyID;
    UUID key_id = UUID::NewRandom();
    if (Error e = q.Exec("INSERT INTO encryption_keys (id, master_key_id, kms_id) VALUES ($1, $2, $3)", key_id,
                         master_key_id, saved.ID)) {
      // A duplicate key gets an error of its own that callers can test for; other failures are
      // wrapped as they are.
      if (pdb::IsErrDuplicateKey(e)) {
        return errors::Errorf("failed to add active key for KMS {}: {}", saved.Name, ErrEncryptionKeyExists);
      }
      return errors::Errorf("failed to add active key for KMS {}: {}", saved.Name, e);
    }
    // The row inserted above is counted too, so a provider that came with Default set finds itself
    // here. For example, the first provider added without it counts 0 and becomes the default, and
    // a second one counts 1 and keeps false.
    VORERERO_TRY(auto defaults, q.Count("SELECT count(*) FROM kms_providers WHERE is_default"));
    if (defaults == 0) saved.Default = true;
    saved.ActiveKeyID = key_id;
    if (Error e = updateProvider(q, saved))
      return errors::Errorf("failed to add active key for KMS {}: {}", saved.Name, e);
    return {};
  });
  if (err) return err;
  provider.ID = saved.ID;
  provider.Default = saved.Default;
  provider.ActiveKeyID = saved.ActiveKeyID;
  return {};
}

// Locks the provider, reads its keys while they still exist, refuses if it is in use, and deletes
// it. Both the current use by encrypted buckets and the past use in the history stand in the way
// of a deletion.
Error PostgresStorage::DeleteKMSProviderByName(const Context& ctx, const std::string& name,
                                               const DeletedKMSProviderFunc& deleted) {
  KMSProvider provider;
  List<EncryptionKey> keys;
  Error err = change(ctx, [&](pdb::Tx& tx) -> Error {
    Querier q(tx);
    auto p = lockProvider(q, name);
    if (!p) return lookupFailed(p.error(), ErrKMSProviderNotFound);
    provider = **p;
    std::array<pdb::Param, 1> params{provider.ID};
    auto k = detail::loadEncryptionKeys(q, "ek.kms_id = $1", params);
    if (!k) return detail::selectFailed(k.error());
    keys = std::move(*k);
    // Encrypted buckets work on the default provider's key, so only the default needs this check.
    // Another provider can still be held by the history, which is checked next.
    if (provider.Default) {
      VORERERO_TRY(auto encrypted, countEncryptedBuckets(q));
      if (encrypted > 0) return ErrKMSProviderInUse;
    }
    // A key named in the history still decrypts older objects.
    VORERERO_TRY(
        auto used,
        q.Count(
            "SELECT count(*) FROM encryption_keys ek JOIN virtual_bucket_used_keys uk ON uk.encryption_key_id = ek.id "
            "WHERE ek.kms_id = $1",
            provider.ID));
    if (used > 0) return ErrKMSProviderInUse;
    return q.Exec("DELETE FROM kms_providers WHERE id = $1", provider.ID);
  });
  if (err) return err;
  // Called after the change has succeeded, with the provider and keys as read before the deletion,
  // so it can't stop or undo it. An empty function is allowed.
  if (deleted) deleted(provider, keys);
  return {};
}

// Replaces the provider's active key: process turns the current master key id into the next one,
// the new key is stored and made active, the old one is revoked, and for the default provider the
// encrypted buckets move to the new key. An error from either function or from a statement undoes
// the whole change.
Result<EncryptionKey> PostgresStorage::RotateKMSKey(const Context& ctx, const std::string& name,
                                                    const ProcessKeyFunc& process, const RotateKeyFunc& rotate) {
  EncryptionKey created;
  Error err = change(ctx, [&](pdb::Tx& tx) -> Error {
    Querier q(tx);
    auto p = lockProvider(q, name);
    if (!p) return lookupFailed(p.error(), ErrKMSProviderNotFound);
    // This record was read before the updates, so further down provider.ActiveKeyID still names
    // the old key although the row already points to the new one.
    const KMSProvider& provider = **p;
    // With no active key (after a revocation) the most recent key goes on.
    std::array<pdb::Param, 1> params{provider.ActiveKeyID ? *provider.ActiveKeyID : provider.ID};
    // The condition and the parameter are chosen by the same test: with an active key $1 is the
    // key's id, without one it is the provider's id. ORDER BY and LIMIT can travel in the
    // condition because the loader puts it last, just before its lock clause. A provider with no
    // key at all ends in a wrapped ErrNoRows.
    auto current = detail::firstOf(
        detail::loadEncryptionKeys(
            q, provider.ActiveKeyID ? "ek.id = $1" : "ek.kms_id = $1 ORDER BY ek.revoked_at DESC, ek.id ASC LIMIT 1",
            params, true),
        pdb::ErrNoRows);
    if (!current) return detail::selectFailed(current.error());
    // Runs inside the transaction with the provider and key rows locked, so a slow function holds
    // up others that need them. Its error is returned unwrapped, and nothing has been written yet.
    VORERERO_TRY(auto master_key_id, process(provider, (*current)->MasterKeyID));

    // One time serves as the new key's creation, the old key's revocation, the end of the old
    // periods and the start of the new ones, so a bucket's periods meet with no gap or overlap.
    Time at = detail::now();
    created = EncryptionKey{UUID::NewRandom(), master_key_id, at, std::nullopt, provider.ID, nullptr};
    if (Error e = q.Exec("INSERT INTO encryption_keys (id, master_key_id, created_at, kms_id) VALUES ($1, $2, $3, $4)",
                         created.ID, created.MasterKeyID, created.CreatedAt, provider.ID)) {
      return errors::Errorf("failed to store key: {}", e);
    }
    // After a revocation the key found above already has its revocation time, which is kept.
    if (!(*current)->RevokedAt) {
      VORERERO_RETURN_IF_ERROR(q.Exec("UPDATE encryption_keys SET revoked_at = $1 WHERE id = $2", at, (*current)->ID));
    }
    VORERERO_RETURN_IF_ERROR(
        q.Exec("UPDATE kms_providers SET active_key_id = $1 WHERE id = $2", created.ID, provider.ID));
    if (provider.Default) {
      auto buckets = lockEncryptedBuckets(q);
      if (!buckets) return detail::selectFailed(buckets.error());
      // Without an active key there is no key to close periods for; RevokeActiveKMSKey closed them
      // when it took the key away.
      if (provider.ActiveKeyID) {
        VORERERO_RETURN_IF_ERROR(closeKeyPeriods(q, *provider.ActiveKeyID, at));
      }
      for (const UUID& bucket : *buckets) {
        VORERERO_RETURN_IF_ERROR(openPeriod(q, bucket, created.ID, at));
      }
    }
    // Comes last, so that the rows are all written before the new master key id is handed over,
    // yet still inside the transaction, so its error undoes them. The wrapped error can still be
    // matched with errors::Is.
    if (Error e = rotate(provider, created.MasterKeyID)) return errors::Errorf("failed to rotate key: {}", e);
    return {};
  });
  if (err) return Unexpected(err);
  return created;
}

// Leaves the provider with no active key until RotateKMSKey makes a new one from the most recently
// revoked key. A second revocation in a row returns ErrKMSProviderNoActiveKey.
Error PostgresStorage::RevokeActiveKMSKey(const Context& ctx, const std::string& name) {
  return change(ctx, [&](pdb::Tx& tx) -> Error {
    Querier q(tx);
    // Locked like a rotation locks it: the provider row first, then its key,
    // so the two wait for each other instead of deadlocking.
    auto p = lockProvider(q, name);
    if (!p) return lookupFailed(p.error(), ErrKMSProviderNotFound);
    const KMSProvider& provider = **p;
    if (!provider.ActiveKeyID) return ErrKMSProviderNoActiveKey;
    // Encrypted buckets would be left without a key to write with. For a provider that isn't the
    // default there is no such bucket to ask about.
    if (provider.Default) {
      VORERERO_TRY(auto encrypted, countEncryptedBuckets(q));
      if (encrypted > 0) return ErrDefaultKMSProviderKeyInUse;
    }
    Time at = detail::now();
    VORERERO_RETURN_IF_ERROR(
        q.Exec("UPDATE encryption_keys SET revoked_at = $1 WHERE id = $2", at, *provider.ActiveKeyID));
    VORERERO_RETURN_IF_ERROR(closeKeyPeriods(q, *provider.ActiveKeyID, at));
    return q.Exec("UPDATE kms_providers SET active_key_id = NULL WHERE id = $1", provider.ID);
  });
}

// Moves the default to the named provider and, with it, the open period of the encrypted buckets
// to that provider's active key. If it already is the default, it succeeds without writing.
Error PostgresStorage::SetDefaultKMSProvider(const Context& ctx, const std::string& name) {
  return change(ctx, [&](pdb::Tx& tx) -> Error {
    Querier q(tx);
    // The old default's row is written below, so it is locked now, before
    // the encrypted buckets, as a rotation of it or a bucket's switch to
    // encryption locks it; both rows in id order.
    std::array<pdb::Param, 1> params{name};
    VORERERO_TRY(auto locked,
                 detail::loadKMSProviders(q, "kp.name = $1 OR kp.is_default ORDER BY kp.id", params, true));
    // The query can also return the current default alone, so a non-empty result doesn't prove
    // that the name exists. With "first" as default, asking for "nobody" gives one row and still
    // ends in not-found.
    auto named = std::find_if(locked.begin(), locked.end(), [&](const auto& p) { return p->Name == name; });
    if (named == locked.end()) return ErrKMSProviderNotFound;
    const KMSProvider& provider = **named;
    if (provider.Default) return {};
    VORERERO_TRY(auto buckets, lockEncryptedBuckets(q));
    if (!buckets.empty()) {
      // An active key is needed only when there are buckets to move; with none, a provider whose
      // key was revoked can become the default.
      if (!provider.ActiveKeyID) return ErrKMSProviderNoActiveKey;
      std::array<pdb::Param, 1> key_params{*provider.ActiveKeyID};
      VORERERO_TRY(auto key, detail::firstOf(detail::loadEncryptionKeys(q, "ek.id = $1", key_params, true),
                                             ErrKMSProviderNoActiveKey));
      // Closes by bucket and not by key, so it works whichever key the open period is on. The
      // closing and the opening share one time, taken anew for the next bucket.
      for (const UUID& bucket : buckets) {
        Time at = detail::now();
        VORERERO_RETURN_IF_ERROR(
            q.Exec("UPDATE virtual_bucket_used_keys SET deactivated_at = $1 "
                   "WHERE virtual_bucket_id = $2 AND deactivated_at IS NULL",
                   at, bucket));
        VORERERO_RETURN_IF_ERROR(openPeriod(q, bucket, key->ID, at));
      }
    }
    // One default at every statement: clear first, then set.
    VORERERO_RETURN_IF_ERROR(q.Exec("UPDATE kms_providers SET is_default = false WHERE is_default"));
    return q.Exec("UPDATE kms_providers SET is_default = true WHERE id = $1", provider.ID);
  });
}

// The empty condition selects all the providers. No ORDER BY is given, so callers can't rely on
// their order.
Result<std::vector<std::shared_ptr<KMSProvider>>> PostgresStorage::KMSProviders(const Context& ctx) {
  auto q = Querier::ConfigReads(ctx, db_);
  auto providers = detail::loadKMSProviders(q, "", {});
  if (!providers) return Unexpected(detail::selectFailed(providers.error()));
  return std::move(*providers);
}

Result<KMSProvider> PostgresStorage::KMSProviderByName(const Context& ctx, const std::string& name) {
  auto q = Querier::ConfigReads(ctx, db_);
  std::array<pdb::Param, 1> params{name};
  return detail::readOne(detail::loadKMSProviders(q, "kp.name = $1", params), ErrKMSProviderNotFound);
}

// No name is needed, since the writers above keep the default mark on a single provider.
Result<KMSProvider> PostgresStorage::DefaultKMSProvider(const Context& ctx) {
  auto q = Querier::ConfigReads(ctx, db_);
  return detail::readOne(detail::loadKMSProviders(q, "kp.is_default", {}), ErrDefaultKMSProviderNotFound);
}

// The name is matched through the join with the provider, so an unknown name gives an empty list
// and not ErrKMSProviderNotFound. Revoked keys are included.
Result<std::vector<std::shared_ptr<EncryptionKey>>> PostgresStorage::EncryptionKeysByKMSProvider(
    const Context& ctx, const std::string& name) {
  auto q = Querier::ConfigReads(ctx, db_);
  std::array<pdb::Param, 1> params{name};
  auto keys = detail::loadEncryptionKeys(q, "kp.name = $1", params);
  if (!keys) return Unexpected(detail::selectFailed(keys.error()));
  return std::move(*keys);
}

}  // namespace vorerero::conf
