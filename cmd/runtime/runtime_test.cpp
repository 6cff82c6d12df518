#include <gtest/gtest.h>


#include "cmd/runtime/req_id.h"
#include "cmd/runtime/tables.h"
#include "pkg/reqtrace/reqtrace.h"

namespace vorerero::cmd {
namespace {

TEST(WithReqIDFrom, CarriesTheIDOnly) {
  Context dst = Context::Background();
  EXPECT_EQ(WithReqIDFrom(dst, Context::Background()).Value(reqtrace::RequestIDKey), nullptr);
  auto [src, cancel] = Context::WithCancel(Context::WithValue(Context::Background(), reqtrace::RequestIDKey, std::string("ID1")));
  Context got = WithReqIDFrom(dst, src);
  cancel();
  ASSERT_NE(got.Value(reqtrace::RequestIDKey), nullptr);
  EXPECT_EQ(*got.Value(reqtrace::RequestIDKey), "ID1");
  EXPECT_FALSE(got.Done());
}

TEST(Tables, ServerStringAndFailureBuilders) {
  EXPECT_EQ(serverUserAgent, "Vorerero/3.2.6 (windows; amd64)");
  EXPECT_EQ(std::string("Vorerero/") + std::string(kReleaseVersion) + " (windows; amd64)", serverUserAgent);
  uiErr bare = uiErrInvalidCertificate({});
  EXPECT_EQ(bare.msg, "Invalid TLS certificate");
  EXPECT_EQ(bare.action, "Please check your certificate");
  EXPECT_EQ(bare.detail, "");
  EXPECT_EQ(uiErrBackendNotWritable(errors::New("EACCES")).detail, "EACCES");
}

}  // namespace
}  // namespace vorerero::cmd
