// Runs the S3 client's bucket configuration calls against a server and
// prints one JSON line per call: {"call", "ok", "status", "code", "result"}.
// Usage: s3client_config_probe <host:port> <access key> <secret key> <bucket>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "s3client/bucket_versioning.h"
#include "s3client/client.h"
#include "s3client/pkg/lifecycle/lifecycle.h"
#include "s3client/pkg/notification/notification.h"
#include "s3client/pkg/replication/replication.h"
#include "s3client/pkg/sse/sse.h"
#include "s3client/pkg/tags/tags.h"

namespace {

using s3client::Client;
using vorerero::Context;
using vorerero::Error;

// Turns the outcome of one call into a JSON line, so a failed call is output like a successful one
// and ends nothing. Status and code come from what ToErrorResponse makes of the error. The line
// also carries a message, which is empty on success, and result stays empty for calls that return
// only an error.
void report(const std::string& call, const Error& err, const std::string& result = "") {
  const s3client::ErrorResponse e = s3client::ToErrorResponse(err);
  nlohmann::json line = {{"call", call},   {"ok", !err},       {"status", e.StatusCode},
                         {"code", e.Code}, {"result", result}, {"message", err ? err.Message() : ""}};
  std::puts(line.dump().c_str());
}

// Calls show only when r holds a value, and otherwise passes the error on with an empty result.
// Callers must name T themselves, because it cannot be deduced from a lambda given for a
// std::function parameter.
template <class T>
void reportResult(const std::string& call, const vorerero::Result<T>& r,
                  const std::function<std::string(const T&)>& show) {
  report(call, r ? Error() : r.error(), r ? show(*r) : "");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("usage: s3client_config_probe <host:port> <access key> <secret key> <bucket>\n", stderr);
    return 2;
  }
  // Path lookup keeps the bucket in the URL's path, so a plain host:port serves it without a DNS
  // name for each bucket.
  s3client::Options o{.Creds = s3client::credentials::NewStaticV4(argv[2], argv[3], ""),
                      .Region = "us-east-1",
                      .BucketLookup = s3client::BucketLookupType::BucketLookupPath};
  auto client = Client::New(argv[1], &o);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().Message().c_str());
    return 1;
  }
  Client& c = *client;
  const std::string b = argv[4];
  const Context ctx = Context::Background();

  // From here on failures are only reported: each call runs whatever the one before it gave, and
  // the exit status stays 0. The reader has to look at "ok" in each line.
  report("MakeBucket", c.MakeBucket(ctx, b, {}));
  const std::string policy = R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Principal":{"AWS":["*"]},)"
                             R"("Action":["s3:GetObject"],"Resource":["arn:aws:s3:::)" +
                             b + R"(/*"]}]})";
  report("SetBucketPolicy", c.SetBucketPolicy(ctx, b, policy));
  reportResult<std::string>("GetBucketPolicy", c.GetBucketPolicy(ctx, b), [](const std::string& p) { return p; });
  // An empty policy stands for removal here, and the read after it shows what a bucket without a
  // policy answers.
  report("RemoveBucketPolicy", c.SetBucketPolicy(ctx, b, ""));
  reportResult<std::string>("GetBucketPolicy removed", c.GetBucketPolicy(ctx, b),
                            [](const std::string& p) { return p; });

  auto status = [](const s3client::BucketVersioningConfiguration& v) { return v.Status; };
  report("EnableVersioning", c.EnableVersioning(ctx, b));
  reportResult<s3client::BucketVersioningConfiguration>("GetBucketVersioning enabled", c.GetBucketVersioning(ctx, b),
                                                        status);
  report("SuspendVersioning", c.SuspendVersioning(ctx, b));
  reportResult<s3client::BucketVersioningConfiguration>("GetBucketVersioning suspended", c.GetBucketVersioning(ctx, b),
                                                        status);

  s3client::lifecycle::Configuration lc;
  // The single rule aborts incomplete uploads after 7 days, so a faithful round trip prints
  // "tidy:7".
  lc.Rules.push_back({.AbortIncompleteMultipartUpload = {7}, .ID = "tidy", .Status = "Enabled"});
  // Without rules it gives an empty string, which keeps Rules[0] from being read on an empty list.
  auto rules = [](const s3client::lifecycle::Configuration& l) {
    return l.Rules.empty()
               ? std::string()
               : l.Rules[0].ID + ":" + std::to_string(l.Rules[0].AbortIncompleteMultipartUpload.DaysAfterInitiation);
  };
  report("SetBucketLifecycle", c.SetBucketLifecycle(ctx, b, &lc));
  reportResult<s3client::lifecycle::Configuration>("GetBucketLifecycle", c.GetBucketLifecycle(ctx, b), rules);
  // A null configuration takes the place of a removal call. The earlier reads and this one share
  // the same formatter, so their lines compare directly.
  report("RemoveBucketLifecycle", c.SetBucketLifecycle(ctx, b, nullptr));
  reportResult<s3client::lifecycle::Configuration>("GetBucketLifecycle removed", c.GetBucketLifecycle(ctx, b), rules);

  auto tags = *s3client::tags::Tags::MapToBucketTags({{"k", "v"}});
  report("SetBucketTagging", c.SetBucketTagging(ctx, b, &tags));
  reportResult<s3client::tags::Tags>("GetBucketTagging", c.GetBucketTagging(ctx, b),
                                     [](const s3client::tags::Tags& t) { return t.String(); });
  report("RemoveBucketTagging", c.RemoveBucketTagging(ctx, b));

  s3client::replication::Config rc;
  (void)rc.AddRule({.ID = "r",
                    .RuleStatus = "enable",
                    .Priority = "1",
                    .RoleArn = "arn:aws:iam::1:role/r",
                    .DestBucket = "elsewhere"});
  report("SetBucketReplication", c.SetBucketReplication(ctx, b, rc));
  // Of the configuration read back only the role is printed, so a change to the destination or the
  // priority would not show in this line.
  reportResult<s3client::replication::Config>("GetBucketReplication", c.GetBucketReplication(ctx, b),
                                              [](const s3client::replication::Config& r) { return r.Role; });
  report("RemoveBucketReplication", c.RemoveBucketReplication(ctx, b));

  report("RemoveAllBucketNotification", c.RemoveAllBucketNotification(ctx, b));
  // Prints the whole configuration as XML, so whatever is still set after the removal above is
  // visible.
  reportResult<s3client::notification::Configuration>(
      "GetBucketNotification", c.GetBucketNotification(ctx, b),
      [](const s3client::notification::Configuration& n) { return n.MarshalXML(); });
  return 0;
}
