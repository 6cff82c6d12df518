// The client of a fixture server's tests: signature V4, path style, and the
// bucket "bkt" known to be in us-east-1 (no location request is sent).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "s3client/client.h"
#include "s3client/testing/fixture_server.h"

namespace s3client::testing {

inline Client NewFixtureClient(const FixtureServer& server) {
  Options o{.Creds = credentials::NewStaticV4("AK", "SK", ""), .BucketLookup = BucketLookupType::BucketLookupPath};
  auto c = Client::New(server.Endpoint(), &o);
  EXPECT_TRUE(c) << c.error().Message();
  c->bucketLocCache().Set("bkt", "us-east-1");
  return *c;
}

// The request's header of that lower-case name, or "<none>".
inline std::string RequestHeader(const FixtureRequest& r, const std::string& name) {
  auto it = r.Headers.find(name);
  return it == r.Headers.end() ? "<none>" : it->second;
}

}  // namespace s3client::testing
