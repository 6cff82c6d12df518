// One authorization decision through the IAM service: a signed request of a
// user whose inline identity policy has ten statements, on a bucket with a
// bucket policy, against the test PostgreSQL (run it with scripts/pg.sh's
// pg_start). The "statements" counter is the database statements one
// decision costs.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "pkg/base/encoding.h"
#include "pkg/base/random.h"
#include "pkg/iamsys/authorize.h"
#include "pkg/iamsys/bucket_policy.h"
#include "pkg/iamsys/operations.h"
#include "pkg/iamsys/service.h"
#include "pkg/pdb/testing/migrated_template.h"
#include "pkg/pdb/testing/recording.h"

namespace {

using namespace vorerero;

// Sets up a user, a key and a bucket policy through the service's own operations, checks that one
// decision allows, and only then times repeated decisions. Any set-up failure skips the benchmark
// instead of timing a denial.
void BM_Decision(benchmark::State& state) {
  const auto& tmpl = pdb::testing::MigratedTemplate::Get();
  if (!tmpl.db().Ok() || !tmpl.error().empty()) {
    state.SkipWithError("no test PostgreSQL");
    return;
  }
  pdb::DB db(pdb::testing::PoolForURL(tmpl.db().URL(), 4), pdb::Flavor::kPostgres, pdb::Pool());
  // Records each query on the main pool; the statement count is taken from its list.
  auto hook = std::make_shared<pdb::testing::RecordingHook>();
  db.Main().AddQueryHook(hook);
  auto storage = secrets::NewMemoryStorage();
  (void)secrets::AddStorage(*storage);  // already there on a rerun
  // The library may call this function several times to settle the iteration count, so a service
  // left by an earlier run is dropped before Start.
  iamsys::ResetServiceForTest();
  if (Error e = iamsys::Start(db, storage, "default", nullptr)) {
    state.SkipWithError(e.Message().c_str());
    return;
  }
  const Context ctx = Context::Background();
  const iamsys::AuthParams admin{.UserName = "admin"};
  // Four random bytes give eight hex digits, which keeps the name from colliding with a user left
  // by an earlier run.
  const std::string user = "bench" + encoding::HexEncode(random::Bytes(4));
  std::string statements;
  // Nine statements for data0 to data8, none of which covers the bucket requested below; only the
  // tenth, on home, does.
  for (int i = 0; i < 9; ++i) {
    statements +=
        fmt::format(R"({{"Effect":"Allow","Action":["s3:Get*","s3:List*"],"Resource":"arn:aws:s3:::data{}/*"}},)", i);
  }
  statements += R"({"Effect":"Allow","Action":"s3:*","Resource":"arn:aws:s3:::home/*"})";
  auto made = iamsys::CreateUser(ctx, admin, "/", "", {}, user);
  auto put =
      iamsys::PutUserPolicy(ctx, admin, R"({"Version":"2012-10-17","Statement":[)" + statements + "]}", "ten", user);
  auto key = iamsys::CreateAccessKey(ctx, admin, user);
  // Neither statement covers a PutObject on private/report.pdf, so the bucket policy is read and
  // evaluated but the user's inline policy has to allow.
  auto bucket = policy::ParsePolicyDocument(
      R"({"Version":"2012-10-17","Statement":[{"Effect":"Deny","Principal":"*","Action":"s3:DeleteObject",
        "Resource":"arn:aws:s3:::home/*"},{"Effect":"Allow","Principal":{"AWS":"arn:aws:iam::vorerero:user/*"},
        "Action":"s3:GetObject","Resource":"arn:aws:s3:::home/public/*"}]})",
      "home");
  // PutBucketPolicy runs inside the condition, after the check that the document parsed.
  if (made.Code || put || key.Code || !bucket.policy || iamsys::PutBucketPolicy(ctx, "home", *bucket.policy)) {
    state.SkipWithError("set-up failed");
    return;
  }
  iam::policy::Args args;
  args.AccountName = key.Output->AccessKeyID;
  args.Action = "s3:PutObject";
  args.BucketName = "home";
  args.ObjectName = "private/report.pdf";
  // The difference around one untimed decision is the number of statements it costs.
  const size_t before = hook->Queries().size();
  if (!iamsys::IsAllowed(ctx, args)) {
    state.SkipWithError("the decision denied");
    return;
  }
  const size_t perDecision = hook->Queries().size() - before;
  for (auto _ : state) benchmark::DoNotOptimize(iamsys::IsAllowed(ctx, args));
  state.counters["statements"] = static_cast<double>(perDecision);
  // The service was started on this db, so it is reset before the db closes.
  iamsys::ResetServiceForTest();
  db.Close();
}
BENCHMARK(BM_Decision)->Unit(benchmark::kMicrosecond);

}  // namespace
