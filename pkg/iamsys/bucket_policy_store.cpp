/*
 * Keeps the bucket policies in iam_bucket_based_policies, in two layers. The lower-case functions
 * run on the caller's Querier and return errors, so that they can take part in a larger
 * transaction. The capitalised ones take the service, open the connection or transaction
 * themselves and reduce errors to codes. Reads go through readBucketPolicy, where a missing row is
 * a null pointer and not an error, and its callers decide what that means.
 */
#include "pkg/iamsys/bucket_policy_store.h"

#include "pkg/iamsys/loaders.h"
#include "pkg/iamsys/models/policies.h"
#include "pkg/pdb/transaction.h"

namespace vorerero::iamsys {

using namespace models;

namespace {

constexpr int kRewritePage = 1000;

Error noBucketPolicy() { return ServiceError{code::kNoSuchEntity, CodeMessageError(code::kNoSuchEntity)}; }

// The code of err, logged unless it only says that the bucket has no
// policy: that is an answer, not a failure.
APIErrorCode loggedCode(const service& s, const Error& err) {
  APIErrorCode c = CodeOf(err);
  if (c != code::kNoSuchEntity) s.log(err);
  return c;
}

// The body may run more than once when the transaction is retried, so it should change nothing
// outside the transaction it is given.
APIErrorCode runRetried(const service& s, const Context& ctx, const std::function<Error(const Querier&)>& body) {
  Error err = pdb::RunTransactionWithRetry(ctx, s.db(), false, [&](pdb::Tx& tx) { return body(Querier(tx)); });
  // Called once the last attempt is over, after a failure as well as a success.
  s.db().ConfigChanged();
  if (!err) return code::kNone;
  return loggedCode(s, err);
}

}  // namespace

Result<BucketPolicyPtr> readBucketPolicy(const Querier& q, const std::string& bucket) {
  VORERERO_TRY(
      auto rows,
      q.ConfigQuery("SELECT bucket, policy, sequence_number FROM iam_bucket_based_policies WHERE bucket = $1", bucket));
  if (rows.empty()) return BucketPolicyPtr();
  VORERERO_TRY(auto m, BucketPolicyFromRow(rows[0]));
  return std::move(m.Policy);
}

Error putBucketPolicy(const Querier& q, const std::string& bucket, const vorerero::policy::Policy& p) {
  auto doc = PolicyJSON(p);
  if (!doc) return dbError(doc.error());
  // On a conflict only the policy column changes. The row keeps its sequence_number, by which
  // updateResourceBasedPolicies pages.
  auto r = q.Exec(
      "INSERT INTO iam_bucket_based_policies (bucket, policy) VALUES ($1, $2) "
      "ON CONFLICT (bucket) DO UPDATE SET policy = EXCLUDED.policy",
      bucket, *doc);
  return r ? Error() : dbError(r.error());
}

Error deleteBucketPolicy(const Querier& q, const std::string& bucket) {
  auto r = q.Exec("DELETE FROM iam_bucket_based_policies WHERE bucket = $1", bucket);
  if (!r) return dbError(r.error());
  // No row deleted means that there was no policy, which the caller gets as kNoSuchEntity.
  return *r == 0 ? noBucketPolicy() : Error();
}

Result<BucketPolicyPtr> getBucketPolicy(const Querier& q, const std::string& bucket) {
  auto p = readBucketPolicy(q, bucket);
  if (!p) return Unexpected(dbError(p.error()));
  if (!*p) return Unexpected(noBucketPolicy());
  return p;
}

BucketPolicyPtr loadBucketPolicyForEvaluation(const Querier& q, const std::string& bucket) {
  auto p = readBucketPolicy(q, bucket);
  return p ? *p : nullptr;
}

Error updateResourceBasedPolicies(const Querier& q, const std::string& oldArn, const std::string& newArn) {
  int64_t last = 0;
  for (;;) {
    // Reads 1001 rows but handles at most 1000; the extra one only shows that another page
    // follows. With 2500 rows the queries return 1001, 1001 and 500 rows, and 1000, 1000 and 500
    // are handled.
    auto rows = q.Query(
        "SELECT bucket, policy, sequence_number FROM iam_bucket_based_policies WHERE sequence_number > $1 "
        "ORDER BY sequence_number LIMIT $2",
        last, kRewritePage + 1);
    if (!rows) return dbError(rows.error());
    const int n = std::min(rows->size(), kRewritePage);
    for (int i = 0; i < n; ++i) {
      auto m = BucketPolicyFromRow((*rows)[i]);
      if (!m) return dbError(m.error());
      // Moves on before the skip below. If it followed the update, a full page without a match
      // would be read again for ever.
      last = m->Sequence;
      // False means that the policy did not change, so the row is not written.
      if (!m->Policy->UpdatePrincipal(oldArn, newArn)) continue;
      auto doc = PolicyJSON(*m->Policy);
      if (!doc) return dbError(doc.error());
      auto r = q.Exec("UPDATE iam_bucket_based_policies SET policy = $1 WHERE bucket = $2", *doc, m->Bucket);
      if (!r) return dbError(r.error());
    }
    if (rows->size() <= kRewritePage) return {};
  }
}

APIErrorCode PutBucketPolicy(const service& s, const Context& ctx, const std::string& bucket,
                             const vorerero::policy::Policy& p) {
  return runRetried(s, ctx, [&](const Querier& q) { return putBucketPolicy(q, bucket, p); });
}

APIErrorCode DeleteBucketPolicy(const service& s, const Context& ctx, const std::string& bucket) {
  return runRetried(s, ctx, [&](const Querier& q) { return deleteBucketPolicy(q, bucket); });
}

std::pair<BucketPolicyPtr, APIErrorCode> GetBucketPolicy(const service& s, const Context& ctx,
                                                         const std::string& bucket) {
  // A single read, made without a transaction or a retry.
  auto p = getBucketPolicy(Querier(ctx, s.db()), bucket);
  if (!p) return {nullptr, loggedCode(s, p.error())};
  return {std::move(*p), code::kNone};
}

}  // namespace vorerero::iamsys
