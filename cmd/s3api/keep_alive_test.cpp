// The keep-alive of a slow completion and the reply that follows it.
#include "cmd/s3api/keep_alive.h"

#include <gtest/gtest.h>

#include <thread>

#include "cmd/errors/api_errors.h"
#include "cmd/errors/object_api_errors.h"
#include "cmd/logger/logger.h"
#include "cmd/response/xml_writer.h"
#include "cmd/s3api/completion_reply.h"
#include "pkg/http/testing/response_recorder.h"

namespace vorerero::cmd {
namespace {

using namespace std::chrono_literals;

// The raw path holds an empty segment and a dot-dot that clean to /bucket/key, so the Location
// check below fails if the path is echoed as it came.
http::Request completion() {
  http::Request r;
  r.Method = "POST";
  r.URL.Path = "/bucket//dir/../key";
  r.URL.RawQuery = "uploadId=u";
  return r;
}

Context withRequestInfo() {
  return logger::SetReqInfo(
      Context::Background(),
      logger::ReqInfo{.API = "CompleteMultipartUpload", .BucketName = "bucket", .ObjectName = "key"});
}

ObjectInfo completed(const std::string& etag, const std::string& version) {
  ObjectInfo o;
  o.ETag = etag;
  o.VersionID = version;
  return o;
}

// Waits until the recorder holds n bytes of body; the task writes them.
void waitForBody(const http::testing::ResponseRecorder& w, std::mutex& mu, size_t n) {
  // Gives up after 2000 sleeps of 1 ms, at least two seconds, without failing anything itself: a
  // body that stayed short is caught by the caller's assertions.
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard lock(mu);
      if (w.Body.size() >= n) return;
    }
    std::this_thread::sleep_for(1ms);
  }
}

// A recorder whose body may be read while the task writes.
class lockedRecorder final : public http::ResponseWriter {
 public:
  http::Header& Headers() override { return rec.Headers(); }
  void WriteHeader(int statusCode) override {
    std::lock_guard lock(mu);
    rec.WriteHeader(statusCode);
  }
  Error Write(std::span<const char> data) override {
    // The same mutex that waitForBody is given, so the size is not read while a write from the
    // task is changing the string.
    std::lock_guard lock(mu);
    return rec.Write(data);
  }
  Error Flush() override {
    std::lock_guard lock(mu);
    return rec.Flush();
  }
  std::mutex mu;
  http::testing::ResponseRecorder rec;
};

TEST(KeepAlive, AQuickCompletionGetsAnOrdinaryReply) {
  http::testing::ResponseRecorder w;
  whiteSpaceWriter ww(w);
  // Starts as the opposite of the expected result, so the check proves that Receive returned
  // false.
  bool headerWritten = true;
  {
    // Receive wakes the task long before the 10 s deadline, so the test does not wait for it and
    // no byte goes out; the error below can therefore still choose status 400.
    sendWhiteSpace task(ww, 10s);
    headerWritten = task.Receive();
  }
  EXPECT_FALSE(headerWritten);
  EXPECT_TRUE(w.Body.empty());

  http::Request r = completion();
  writeCompletionReply(withRequestInfo(), ww, r, headerWritten, Unexpected(InvalidPart{}), "bucket", "key");
  EXPECT_EQ(w.Code, 400);
  EXPECT_NE(w.Body.find("<Code>InvalidPart</Code>"), std::string::npos) << w.Body;

  http::testing::ResponseRecorder ok;
  whiteSpaceWriter okw(ok);
  writeCompletionReply(withRequestInfo(), okw, r, false, completed("abc-2", "v1"), "bucket", "key");
  EXPECT_EQ(ok.Code, 200);
  EXPECT_TRUE(ok.Body.starts_with(xmlHeader));
  EXPECT_NE(ok.Body.find("<Location>/bucket/key</Location>"), std::string::npos) << ok.Body;
  EXPECT_EQ(http::HeaderGet(ok.SentHeaders, "ETag"), "\"abc-2\"");
  EXPECT_EQ(http::HeaderGet(ok.SentHeaders, "X-Amz-Version-Id"), "v1");
}

TEST(KeepAlive, AfterWhitespaceTheOutcomeFollowsInTheSameReply) {
  struct Case {
    const char* name;
    Result<ObjectInfo> done;
    std::string root;
  } cases[] = {
      {"failure", Unexpected(InvalidPart{}), "<Error><Code>InvalidPart</Code>"},
      {"success", completed("abc-2", ""), "<CompleteMultipartUploadResult"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lockedRecorder w;
    whiteSpaceWriter ww(w);
    bool headerWritten = false;
    {
      sendWhiteSpace task(ww, 5ms);
      // Two spaces need two rounds: the first sends the declaration and a space, the second only a
      // space. At 5 ms per round this takes about 10 ms.
      waitForBody(w.rec, w.mu, xmlHeader.size() + 2);
      headerWritten = task.Receive();
    }
    ASSERT_TRUE(headerWritten);
    http::Request r = completion();
    writeCompletionReply(withRequestInfo(), ww, r, headerWritten, c.done, "bucket", "key");

    // Receive has joined the task, so the body can be read here without the mutex.
    const std::string& body = w.rec.Body;
    EXPECT_EQ(w.rec.Code, 200) << "the status that went out first stands";
    ASSERT_TRUE(body.starts_with(xmlHeader)) << body;
    // The first angle bracket after the declaration opens the document; everything between the two
    // has to be spaces.
    const size_t doc = body.find('<', xmlHeader.size());
    ASSERT_NE(doc, std::string::npos) << body;
    EXPECT_GE(doc - xmlHeader.size(), 2u) << "one space per interval";
    EXPECT_EQ(body.find_first_not_of(' ', xmlHeader.size()), doc);
    EXPECT_EQ(body.substr(doc, c.root.size()), c.root);
    // The search starts at 1 to pass over the declaration at offset 0.
    EXPECT_EQ(body.find("<?xml", 1), std::string::npos) << "no second declaration";
  }
  // The late error names the request's bucket and key.
  lockedRecorder w;
  // No task runs here: writing one space by hand and passing true puts the reply in the state that
  // the keep-alive leaves.
  whiteSpaceWriter ww(w);
  (void)ww.Write(std::string_view(" "));
  http::Request r = completion();
  writeCompletionReply(withRequestInfo(), ww, r, true, Unexpected(InvalidPart{}), "bucket", "key");
  EXPECT_NE(w.rec.Body.find("<Key>key</Key><BucketName>bucket</BucketName>"), std::string::npos) << w.rec.Body;
}

}  // namespace
}  // namespace vorerero::cmd
