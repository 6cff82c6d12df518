/*
 * Sends JSON-RPC requests built in memory through a "Web" service that has one echoing and one
 * failing method, and reads the answer back from a recorder as status, parsed body and content
 * type. Tables of cases cover the errors of the wire and the decoding of params; single requests
 * cover error objects and notifications. The test of text lists calls the decoder directly,
 * without HTTP, to check its exact failure texts. Each request gets a newly built service, so no
 * test depends on what another one left behind.
 */
#include "cmd/webrpc/frame.h"

#include <gtest/gtest.h>

#include "pkg/base/io.h"
#include "pkg/http/testing/response_recorder.h"

namespace vorerero::cmd::webrpc {
namespace {

// Has a text, an integer, a flag and a map, so one record covers four kinds of field. The defaults
// are what a reply shows for a key that was absent or null.
struct EchoArgs {
  std::string Name;
  int64_t Count = 0;
  bool Flag = false;
  std::map<std::string, std::string> Meta;
  void Fields(ParamReader& p) {
    p.Field("name", Name);
    p.Field("count", Count);
    p.Field("flag", Flag);
    p.Field("meta", Meta);
  }
};

// A service whose Echo answers its decoded record and whose Fail answers
// its own error object.
Service testService() {
  // The service name becomes the prefix of its table keys: Echo is found as "Web.Echo", which is
  // why "Admin.Echo" ends as an unknown method.
  Service s("Web");
  s.Register<EchoArgs>("Echo", [](Call&, const EchoArgs& a) -> Reply {
    // All four fields are answered, set or not, so a case can compare the whole record, defaults
    // included.
    return nlohmann::ordered_json{{"name", a.Name}, {"count", a.Count}, {"flag", a.Flag}, {"meta", a.Meta}};
  });
  s.Register<EchoArgs>("Fail", [](Call&, const EchoArgs&) -> Reply {
    // 404 is none of the frame's own codes, so finding it in a reply shows that the method's
    // object was passed on unchanged.
    return std::unexpected(jsonRPCError{.Code = 404, .Message = "The specified bucket b does not exist."});
  });
  return s;
}

// What a client would see of one request; body is null when the reply had none.
struct Exchange {
  int status;
  nlohmann::json body;
  std::string contentType;
};

Exchange post(const std::string& body, const std::string& contentType = "application/json") {
  http::Request r;
  r.Method = "POST";
  // An empty contentType leaves the header out altogether, which is the "no content type" case,
  // rather than sending an empty value.
  if (!contentType.empty()) http::HeaderSet(r.Header, "Content-Type", contentType);
  r.ContentLength = static_cast<int64_t>(body.size());
  r.Body = std::make_shared<io::StringReader>(body);
  http::testing::ResponseRecorder w;
  testService().Serve(w, r);
  // Parsing an empty text would throw, so a reply without a body is turned into null here.
  return {w.Code, w.Body.empty() ? nlohmann::json() : nlohmann::json::parse(w.Body),
          http::HeaderGet(w.SentHeaders, "Content-Type")};
}

// params is pasted in as raw JSON, so a case can send a text, a list or null where an object
// belongs. The id is fixed at 7, which other tests look for in the reply.
std::string call(const std::string& method, const std::string& params) {
  return R"({"jsonrpc":"2.0","id":7,"method":")" + method + R"(","params":)" + params + "}";
}

TEST(WebRPCFrame, ErrorsOfTheWire) {
  struct Case {
    const char* what;
    std::string body;
    std::string contentType;
    int status;
    int64_t code;
  };
  // Once the content type and size are accepted, failures are HTTP 200 with the code in the body;
  // a refused content type is 415 and an oversized body 413. In the last case the name alone fills
  // kMaxBody, so the JSON around it pushes the body over the limit.
  const std::vector<Case> cases = {
      {"not JSON", "{\"jsonrpc\":", "application/json", 200, kParseError},
      {"a batch", "[" + call("Web.Echo", "{}") + "]", "application/json", 200, kInvalidRequest},
      {"not an object", "42", "application/json", 200, kInvalidRequest},
      {"no version", R"({"id":1,"method":"Web.Echo","params":{}})", "application/json", 200, kInvalidRequest},
      {"method not text", R"({"jsonrpc":"2.0","id":1,"method":5})", "application/json", 200, kInvalidRequest},
      {"unknown method", call("Web.Nothing", "{}"), "application/json", 200, kMethodNotFound},
      {"other service", call("Admin.Echo", "{}"), "application/json", 200, kMethodNotFound},
      {"params a text", call("Web.Echo", "\"x\""), "application/json", 200, kInvalidRequest},
      {"params two elements", call("Web.Echo", "[{},{}]"), "application/json", 200, kInvalidRequest},
      {"wrong field type", call("Web.Echo", R"({"count":"3"})"), "application/json", 200, kInvalidRequest},
      {"float for an integer", call("Web.Echo", R"({"count":1.5})"), "application/json", 200, kInvalidRequest},
      {"map of numbers", call("Web.Echo", R"({"meta":{"a":1}})"), "application/json", 200, kInvalidRequest},
      {"text/plain", call("Web.Echo", "{}"), "text/plain", 415, kInvalidRequest},
      {"no content type", call("Web.Echo", "{}"), "", 415, kInvalidRequest},
      {"content type not UTF-8", call("Web.Echo", "{}"), "text/\xff", 415, kInvalidRequest},
      {"over 1 MiB", call("Web.Echo", R"({"name":")" + std::string(kMaxBody, 'x') + "\"}"), "application/json", 413,
       kInvalidRequest},
  };
  for (const Case& c : cases) {
    Exchange got = post(c.body, c.contentType);
    EXPECT_EQ(got.status, c.status) << c.what;
    // On a reply without an error object, operator[] yields null, so the comparison fails with the
    // case's name instead of throwing.
    EXPECT_EQ(got.body["error"]["code"], c.code) << c.what;
    // Only the key's presence is checked: for input such as broken JSON there is no id to repeat.
    EXPECT_TRUE(got.body.contains("id")) << c.what;
    EXPECT_EQ(got.contentType, "application/json; charset=utf-8") << c.what;
  }
}

TEST(WebRPCFrame, ParamsDecodeIntoTheRecord) {
  struct Case {
    const char* what;
    std::string params;
    nlohmann::json result;
  };
  // "no params" sends the literal null as params; it does not drop the key. A null value inside
  // the object likewise leaves the field at its default.
  const std::vector<Case> cases = {
      {"object",
       R"({"name":"a","count":3,"flag":true})",
       {{"name", "a"}, {"count", 3}, {"flag", true}, {"meta", nlohmann::json::object()}}},
      {"one-element array",
       R"([{"name":"a"}])",
       {{"name", "a"}, {"count", 0}, {"flag", false}, {"meta", nlohmann::json::object()}}},
      {"keys in another case",
       R"({"NAME":"a","Count":2})",
       {{"name", "a"}, {"count", 2}, {"flag", false}, {"meta", nlohmann::json::object()}}},
      {"exact match wins over case",
       R"({"Name":"b","name":"a"})",
       {{"name", "a"}, {"count", 0}, {"flag", false}, {"meta", nlohmann::json::object()}}},
      {"unknown keys and nulls",
       R"({"other":1,"name":null})",
       {{"name", ""}, {"count", 0}, {"flag", false}, {"meta", nlohmann::json::object()}}},
      {"no params", "null", {{"name", ""}, {"count", 0}, {"flag", false}, {"meta", nlohmann::json::object()}}},
  };
  for (const Case& c : cases) {
    Exchange got = post(call("Web.Echo", c.params));
    EXPECT_EQ(got.status, 200) << c.what;
    EXPECT_EQ(got.body["result"], c.result) << c.what << ": " << got.body.dump();
    EXPECT_EQ(got.body["id"], 7) << c.what;
  }
}

// The decoder's text arrives under the frame's own code, while a method's error object must arrive
// whole, with nothing added to it.
TEST(WebRPCFrame, DecoderMessageAndMethodErrorsAreSentAsTheyAre) {
  Exchange bad = post(call("Web.Echo", R"({"count":"3"})"));
  EXPECT_EQ(bad.body["error"]["message"], "json: cannot unmarshal string into field \"count\" of type int64");
  Exchange failed = post(call("Web.Fail", "{}"));
  EXPECT_EQ(failed.body["error"],
            (nlohmann::json{{"code", 404}, {"message", "The specified bucket b does not exist."}}));
  EXPECT_EQ(failed.body["id"], 7);
  // A reply carries either a result or an error, so a failed call must not have both.
  EXPECT_FALSE(failed.body.contains("result"));
}

// The initial "kept" tells a list that was left alone from one that was emptied: null or an absent
// key keeps it, [] clears it.
struct NamesArgs {
  std::vector<std::string> Names{"kept"};
  void Fields(ParamReader& p) { p.Field("names", Names); }
};

TEST(WebRPCParams, ListsOfText) {
  struct Case {
    const char* params;
    std::vector<std::string> names;
    std::string failure;
  };
  // names is not looked at in rows with a failure. A bad element is reported against the element
  // type, string; a value that is no list against the list type, []string.
  const std::vector<Case> cases = {
      {R"({"names":["a","b"]})", {"a", "b"}, ""},
      {R"({"NAMES":[]})", {}, ""},
      {R"({"names":null})", {"kept"}, ""},
      {R"({})", {"kept"}, ""},
      {R"({"names":["a",1]})", {}, "json: cannot unmarshal number into field \"names\" of type string"},
      {R"({"names":"a"})", {}, "json: cannot unmarshal string into field \"names\" of type []string"},
  };
  for (const Case& c : cases) {
    auto got = DecodeParams<NamesArgs>(nlohmann::json::parse(c.params));
    if (c.failure.empty()) {
      // ASSERT leaves the test here, so the value is not read from a failed result on the next
      // line.
      ASSERT_TRUE(got) << c.params;
      EXPECT_EQ(got->Names, c.names) << c.params;
    } else {
      ASSERT_FALSE(got) << c.params;
      EXPECT_EQ(got.error().Message(), c.failure) << c.params;
    }
  }
}

TEST(WebRPCFrame, ANotificationRunsWithoutAReply) {
  Exchange got = post(R"({"jsonrpc":"2.0","method":"Web.Echo","params":{}})");
  // Echo does return a record, but without an id it is dropped and the status alone is sent.
  EXPECT_EQ(got.status, 204);
  EXPECT_TRUE(got.body.is_null());
}

}  // namespace
}  // namespace vorerero::cmd::webrpc
