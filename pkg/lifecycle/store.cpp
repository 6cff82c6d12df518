/*
 * Keeps each bucket's configuration as JSON beside a bit mask of the actions it enables. The mask
 * is derived from the configuration at each put, so the listing by action can filter in SQL
 * without reading the JSON. Reads decode the stored text through ConfigFromJSON.
 */
#include "pkg/lifecycle/store.h"

#include "pkg/pdb/transaction.h"

namespace vorerero::lifecycle {

const Error ErrNoLifecycle = errors::New("lifecycle configuration not found");
const Error ErrNoBucketID = errors::New("no bucket id");

ActionMask MaskOf(Action a) {
  // Checked before the shift, since shifting a 32-bit value by a negative count or by 32 and more
  // is undefined. Action 1 gives 1, action 32 gives 0x80000000.
  if (a < 1 || a > 32) return 0;
  return ActionMask{1} << (a - 1);
}

ActionMask EnabledActions(const Config& c) {
  // One enabled rule is enough; disabled rules before it are passed over.
  for (const Rule& r : c.Rules) {
    if (r.AbortIncompleteMultipartUpload && r.Status == "Enabled") return MaskOf(ActionAbortIncompleteMultipartUpload);
  }
  return 0;
}

namespace {

class pgStore final : public Store {
 public:
  explicit pgStore(pdb::DB db) : db_(std::move(db)) {}

  Result<Config> GetBucketLifecycleConfiguration(const Context& ctx, const UUID& bucket) override {
    VORERERO_TRY(pdb::Rows rows,
                 db_.Query(ctx, "SELECT config FROM lifecycle_policies WHERE virtual_bucket_id = $1", bucket));
    if (rows.empty()) return Unexpected(ErrNoLifecycle);
    VORERERO_TRY(pdb::Json stored, rows[0].Get<pdb::Json>(0));
    return ConfigFromJSON(stored.text);
  }

  Error SetBucketLifecycleConfiguration(const Context& ctx, const UUID& bucket, const Config& c) override {
    if (bucket.IsNil()) return ErrNoBucketID;
    // Both values are computed before the transaction, so a retried body writes the same row
    // again.
    const pdb::Json config{c.JSON()};
    // Widened to 64 bits so that even the bit of action 32 stays positive.
    const auto mask = static_cast<int64_t>(EnabledActions(c));
    // Serializable: two puts of one bucket leave exactly one row.
    return pdb::RunTransactionWithRetry(ctx, db_, true, [&](pdb::Tx& tx) -> Error {
      // The old row goes first and in the same transaction, so a failed insert does not lose the
      // previous configuration.
      VORERERO_RETURN_IF_ERROR(tx.Exec("DELETE FROM lifecycle_policies WHERE virtual_bucket_id = $1", bucket));
      VORERERO_RETURN_IF_ERROR(
          tx.Exec("INSERT INTO lifecycle_policies (virtual_bucket_id, config, enabled_actions) VALUES ($1, $2, $3)",
                  bucket, config, mask));
      return {};
    });
  }

  Error DeleteBucketLifecycleConfiguration(const Context& ctx, const UUID& bucket) override {
    VORERERO_RETURN_IF_ERROR(db_.Exec(ctx, "DELETE FROM lifecycle_policies WHERE virtual_bucket_id = $1", bucket));
    return {};
  }

  Result<std::vector<UUID>> GetBucketsByLifecycleAction(const Context& ctx, Action a) override {
    // An action outside 1..32 has mask 0, which matches no row, so the answer is an empty list.
    VORERERO_TRY(pdb::Rows rows, db_.Query(ctx,
                                           "SELECT lp.virtual_bucket_id FROM lifecycle_policies lp "
                                           "JOIN virtual_buckets vb ON vb.id = lp.virtual_bucket_id "
                                           "WHERE vb.state = $1 AND (lp.enabled_actions & $2) > 0",
                                           std::string("active"), static_cast<int64_t>(MaskOf(a))));
    return pdb::MapRows<UUID>(rows, [](const pdb::Row& row) { return row.Get<UUID>(0); });
  }

 private:
  pdb::DB db_;
};

}  // namespace

std::shared_ptr<Store> NewPostgresStore(pdb::DB db) { return std::make_shared<pgStore>(std::move(db)); }

}  // namespace vorerero::lifecycle
