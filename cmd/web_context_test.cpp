/*
 * Checks that newContext fills the request information from the address, headers, route variables
 * and context of a request, first with everything set and then with the prefix and request id
 * taken away.
 */
#include "cmd/web_context.h"

#include <gtest/gtest.h>

#include "cmd/logger/logger.h"
#include "pkg/http/testing/response_recorder.h"
#include "pkg/reqtrace/reqtrace.h"

namespace vorerero::cmd {
namespace {

TEST(NewContext, RequestInformationFromTheRequest) {
  http::Request r;
  r.RemoteAddr = "127.0.0.1:5000";
  r.Header = {{"User-Agent", {"aws-cli/2"}}};
  r.Vars = {{"bucket", "b"}, {"object", "o"}, {"prefix", "p/"}};
  r.Ctx = Context::WithValue(Context::Background(), reqtrace::RequestIDKey, std::string("REQ9"));
  http::testing::ResponseRecorder w;
  Context ctx = newContext(r, w, "GetObject");
  std::shared_ptr<logger::ReqInfo> info = logger::FindReqInfo(ctx);
  // Stops the test here, since the lines below dereference info.
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->RequestID, "REQ9");
  EXPECT_EQ(info->RemoteHost, "127.0.0.1");
  EXPECT_EQ(info->UserAgent, "aws-cli/2");
  EXPECT_EQ(info->API, "GetObject");
  EXPECT_EQ(info->BucketName, "b");
  EXPECT_EQ(info->ObjectName, "p/");  // the prefix wins

  r.Vars.erase("prefix");
  // A fresh context without the id; the earlier one would still yield "REQ9".
  r.Ctx = Context::Background();
  Context plain = newContext(r, w, "HeadObject");
  EXPECT_EQ(logger::GetReqInfo(plain)->ObjectName, "o");
  EXPECT_EQ(logger::GetReqInfo(plain)->RequestID, "");
}

}  // namespace
}  // namespace vorerero::cmd
