// The client of the presign and POST-policy tests: endpoint 127.0.0.1:9000
// (nothing is sent), path style, bucket "bkt" in us-east-1, and a signing
// clock frozen at kFrozenSigningTime, the time botocore's rows were made at.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <utility>

#include "s3client/client.h"

namespace s3client::testing {

// 2024-02-29T23:59:58Z.
inline constexpr std::chrono::system_clock::time_point kFrozenSigningTime{std::chrono::seconds(1709251198)};
// The keys of botocore's rows.
inline constexpr const char* kBotoAccessKey = "AKIAIOSFODNN7EXAMPLE";
inline constexpr const char* kBotoSecretKey = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

inline Client NewSigningClient(std::shared_ptr<credentials::Credentials> creds) {
  Options o{.Creds = std::move(creds), .BucketLookup = BucketLookupType::BucketLookupPath};
  auto c = Client::New("127.0.0.1:9000", &o);
  EXPECT_TRUE(c) << c.error().Message();
  c->bucketLocCache().Set("bkt", "us-east-1");
  c->SetSigningClockForTesting([] { return kFrozenSigningTime; });
  return *c;
}

}  // namespace s3client::testing
