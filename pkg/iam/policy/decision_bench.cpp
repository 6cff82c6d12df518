// One authorization decision as the request path makes it: an identity
// policy of ten statements, then the bucket's policy. Both are in memory;
// a decision runs no database statement.
#include <benchmark/benchmark.h>

#include "pkg/iam/policy/policy.h"

namespace {

using namespace vorerero;

// Parsing both documents and filling the arguments happen before the loop, so only the decision is
// timed. A document that fails to parse skips the benchmark with its error.
void BM_Decision(benchmark::State& state) {
  std::string statements;
  // Each statement needs its own resource, data0 to data8: with the same actions and conditions,
  // equal resources would make the policy fail validation as duplicates.
  for (int i = 0; i < 9; ++i) {
    statements +=
        fmt::format(R"({{"Effect":"Allow","Action":["s3:Get*","s3:List*"],"Resource":"arn:aws:s3:::data{}/*"}},)", i);
  }
  statements += R"({"Effect":"Allow","Action":"s3:*","Resource":"arn:aws:s3:::home/${aws:username}/*",
    "Condition":{"IpAddress":{"aws:SourceIp":"10.0.0.0/8"},"StringLike":{"aws:UserAgent":"aws-cli/*"}}})";
  iam::policy::Policy identity;
  if (Error err = identity.UnmarshalText(R"({"Version":"2012-10-17","Statement":[)" + statements + "]}")) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  auto bucket = policy::ParsePolicyDocument(
      R"({"Version":"2012-10-17","Statement":[{"Effect":"Deny","Principal":"*","Action":"s3:DeleteObject",
        "Resource":"arn:aws:s3:::home/*"},{"Effect":"Allow","Principal":{"AWS":"arn:aws:iam::vorerero:user/*"},
        "Action":"s3:GetObject","Resource":"arn:aws:s3:::home/public/*"}]})",
      "home");
  if (bucket.err) {
    state.SkipWithError(bucket.err.Message().c_str());
    return;
  }
  iam::policy::Args args;
  args.AccountName = "arn:aws:iam::vorerero:user/alice";
  args.Action = "s3:PutObject";
  args.BucketName = "home";
  args.ObjectName = "alice/photos/2026/a.jpg";
  args.ConditionValues = {{"username", {"alice"}},
                          {"SourceIp", {"10.1.2.3"}},
                          {"UserAgent", {"aws-cli/2.15"}},
                          {"SecureTransport", {"true"}}};
  for (auto _ : state) {
    // Both policies are asked for a Deny before either is asked for an Allow, so a Deny in one
    // beats an Allow in the other.
    bool denied = bucket.policy->Denies(args) || identity.Denies(args);
    bool allowed = !denied && (identity.Allows(args) || bucket.policy->Allows(args));
    // Keeps the compiler from removing the decision, whose result is otherwise unused.
    benchmark::DoNotOptimize(allowed);
  }
  state.counters["db_statements"] = 0;
}
BENCHMARK(BM_Decision);

}  // namespace
