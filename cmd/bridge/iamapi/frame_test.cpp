// The frame of the IAM query API: the length checks before authentication,
// the signature, the dispatch on Action, the parse codes and the error
// reply's shape. The IAM service is not started here, so an action that
// reaches its operation answers 174.
#include <gtest/gtest.h>

#include "cmd/bridge/iamapi/iam_handlers.h"
#include "cmd/bridge/iamapi/testing/signed_form.h"
#include "pkg/http/testing/response_recorder.h"
#include "pkg/reqtrace/reqtrace.h"

namespace vorerero::bridge::iamapi {
namespace {

// FakeIAM is seeded with this one key and secret, so a request signed under kKey with another
// secret fails at the signature rather than at the key lookup.
constexpr std::string_view kKey = "IAMFRAMEKEY00001";
constexpr std::string_view kSecret = "iam-frame-secret-key";

// The status and whole body of one reply, copied out of the recorder, which ends with serve.
struct Reply {
  int code;
  std::string body;
};

// The defaults describe a request that passes authentication. Their media type carries a charset
// parameter, so the ordinary cases also depend on formBody cutting the type at the semicolon.
http::Request formRequest(const std::string& body, const std::string& query = "", std::string_view secret = kSecret,
                          const std::string& contentType = "application/x-www-form-urlencoded; charset=utf-8") {
  return testing::signedForm(body, query, kKey, secret, contentType);
}

// A multipart/form-data body of two fields.
http::Request multipart(const std::string& k1, const std::string& v1, const std::string& k2, const std::string& v2) {
  std::string body;
  for (const auto& [k, v] : {std::pair{k1, v1}, std::pair{k2, v2}}) {
    // A part is its delimiter line, its headers, an empty line and the value, with CRLF
    // throughout; the last CRLF belongs to the next delimiter, not to the value.
    body += "--b0undary\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  }
  // The two trailing dashes mark the end of the last part.
  body += "--b0undary--\r\n";
  // The boundary parameter has to equal the one written into the body above, because
  // parseRequestForm splits the parts by the header's value.
  return formRequest(body, "", kSecret, "multipart/form-data; boundary=b0undary");
}

// Takes the request by value because the handler needs a mutable one and reads its body. A copied
// request still shares the Body reader, so a request with a body serves for one call.
Reply serve(http::Request r) {
  http::testing::ResponseRecorder w;
  HandleIAMRequest(w, r);
  return {w.Code, w.Body};
}

// Returns the text between the Code tags, or the whole body when either tag is absent, so that a
// failed comparison prints what was really answered.
std::string codeWord(const std::string& body) {
  const size_t b = body.find("<Code>");
  const size_t e = body.find("</Code>");
  // The 6 is the length of "<Code>": in "<Code>X</Code>" b is 0 and e is 7, so one character is
  // taken from position 6.
  return b == std::string::npos || e == std::string::npos ? body : body.substr(b + 6, e - b - 6);
}

// GoogleTest constructs the fixture anew for each test, so the lookup count and an injected lookup
// failure do not carry over to the next one.
class Frame : public ::testing::Test {
 protected:
  cmd::testing::FakeIAM iam_{{{std::string(kKey), {std::string(kSecret), "frameuser"}}}};
};

// The three requests are unsigned, so InvalidInput instead of AccessDeniedException already shows
// that the length was judged first; the lookup count confirms it.
TEST_F(Frame, LengthChecksComeBeforeAuthentication) {
  struct Case {
    std::string what;
    int64_t length;
    int status;
    std::string code;
    std::string message;
  } cases[] = {
      {"chunked", -1, 400, "InvalidInput", "Invalid content length"},
      {"empty", 0, 400, "InvalidInput", "Invalid content length"},
      {"over the bound", kMaxIamBodyLength + 1, 400, "InvalidInput", "Content length is too big"},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.Method = "POST";
    r.URL.Path = "/";
    r.ContentLength = c.length;
    const Reply got = serve(r);
    EXPECT_EQ(got.code, c.status) << c.what;
    EXPECT_EQ(codeWord(got.body), c.code) << c.what;
    EXPECT_NE(got.body.find("<Message>" + c.message + "</Message>"), std::string::npos) << c.what;
  }
  EXPECT_EQ(iam_.lookups, 0) << "no key was looked up";

  // Exactly the bound passes to the signature check, which this unsigned
  // request fails.
  http::Request atBound;
  atBound.Method = "POST";
  atBound.URL.Path = "/";
  // The handler refuses with a greater-than comparison: 20480 goes on to authentication, while the
  // 20481 of the last row does not.
  atBound.ContentLength = kMaxIamBodyLength;
  atBound.Body = std::make_shared<io::StringReader>(std::string(kMaxIamBodyLength, 'a'));
  EXPECT_EQ(codeWord(serve(atBound).body), "AccessDeniedException");
}

// The replies tell how far a request came. InvalidAction means no handler was found,
// InvalidQueryParameter means the handler refused an argument, and 503 means that parsing
// succeeded and the operation was called. Parse errors are 400 or 401 depending on the action, so
// each row states its own status.
TEST_F(Frame, SignatureAndDispatch) {
  // The text/plain row is signed correctly, but formBody gives none for that type, so its Action
  // is not seen. The 64-bit row uses 2^63, one more than the largest int64_t.
  struct Case {
    std::string what;
    http::Request request;
    int status;
    std::string code;
  } cases[] = {
      {"wrong secret", formRequest("Action=ListUsers", "", "not-the-secret"), 400, "AccessDeniedException"},
      {"action in another case", formRequest("Action=listusers"), 400, "InvalidAction"},
      {"no action", formRequest("Version=2010-05-08"), 400, "InvalidAction"},
      {"action key in another case", formRequest("action=ListUsers"), 400, "InvalidAction"},
      // Dispatched: the operation answers that the IAM service is not started.
      {"known action", formRequest("Action=ListUsers&Version=2010-05-08"), 503, "ServiceUnavailable"},
      {"action only in the query", formRequest("Version=2010-05-08", "Action=ListUsers"), 503, "ServiceUnavailable"},
      {"the body's action first", formRequest("Action=ListUsers", "Action=Nothing"), 503, "ServiceUnavailable"},
      // The action's other parameters in the query are not read.
      {"MaxItems only in the query", formRequest("Action=ListUsers", "MaxItems=abc"), 503, "ServiceUnavailable"},
      {"MaxItems not a number", formRequest("Action=ListUsers&MaxItems=abc"), 400, "InvalidQueryParameter"},
      {"a multipart body", multipart("Action", "ListUsers", "MaxItems", "abc"), 400, "InvalidQueryParameter"},
      {"a body of another media type", formRequest("Action=ListUsers", "", kSecret, "text/plain"), 400,
       "InvalidAction"},
      {"MaxItems past 64 bits", formRequest("Action=ListGroups&MaxItems=9223372036854775808"), 400,
       "InvalidQueryParameter"},
      {"empty MaxItems", formRequest("Action=ListUsers&MaxItems="), 503, "ServiceUnavailable"},
      {"a flag that is no flag word", formRequest("Action=ListPolicies&OnlyAttached=yes"), 400,
       "InvalidQueryParameter"},
      {"a parse code with status 401", formRequest("Action=UpdateLoginProfile&PasswordResetRequired=x"), 401,
       "InvalidQueryParameter"},
      {"hostile tag index", formRequest("Action=CreateUser&UserName=u&Tags.member.999999999.Key=k"), 400,
       "InvalidQueryParameter"},
      {"negative tag index", formRequest("Action=TagUser&UserName=u&Tags.member.-1.Key=k"), 401,
       "InvalidQueryParameter"},
  };
  // Not const, because the request is moved out of the row.
  for (auto& c : cases) {
    const Reply got = serve(std::move(c.request));
    EXPECT_EQ(got.code, c.status) << c.what << ": " << got.body;
    EXPECT_EQ(codeWord(got.body), c.code) << c.what;
  }
}

// The body holds the action and its arguments: a body the signature does
// not cover is refused like a signature that does not verify.
TEST_F(Frame, TheSignatureCoversTheBody) {
  constexpr std::string_view kForm = "application/x-www-form-urlencoded";
  // Signed for ListUsers; the header and signature keep that hash while the body is exchanged
  // below.
  http::Request swapped = formRequest("Action=ListUsers");
  const std::string other = "Action=ListGroups";
  swapped.Body = std::make_shared<io::StringReader>(other);
  // The length has to follow the new body: it is 17 bytes against 16, and the old length would
  // have the handler read only "Action=ListGroup".
  swapped.ContentLength = static_cast<int64_t>(other.size());
  // In the last row the query names the action and the text/plain body is not read as a form. It
  // is refused all the same, since the hash is compared before the form is parsed.
  struct Case {
    std::string what;
    http::Request request;
  } cases[] = {
      {"another body under the signed hash", std::move(swapped)},
      {"an unsigned payload",
       testing::signedForm("Action=ListUsers", "", kKey, kSecret, std::string(kForm), "UNSIGNED-PAYLOAD")},
      {"a streaming payload", testing::signedForm("Action=ListUsers", "", kKey, kSecret, std::string(kForm),
                                                  "STREAMING-AWS4-HMAC-SHA256-PAYLOAD")},
      {"an unsigned payload with the action in the query",
       testing::signedForm("Action=CreateUser&UserName=u", "Action=ListUsers", kKey, kSecret, "text/plain",
                           "UNSIGNED-PAYLOAD")},
  };
  for (auto& c : cases) {
    const Reply got = serve(std::move(c.request));
    EXPECT_EQ(got.code, 400) << c.what << ": " << got.body;
    EXPECT_EQ(codeWord(got.body), "AccessDeniedException") << c.what;
  }
  // The payload hash in capitals is the same hash.
  const std::string body = "Action=ListUsers";
  // The signature is made over the capitals as sent, and bodyIsSigned lowers them before
  // comparing. The 503 shows that the request got as far as the operation.
  std::string upper = encoding::HexEncode(digest::SHA256(body));
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  EXPECT_EQ(serve(testing::signedForm(body, "", kKey, kSecret, std::string(kForm), upper)).code, 503);
}

// Compares whole replies, so a change in element order, namespace or wording fails here even where
// codeWord would still find the right code.
TEST_F(Frame, ParseMessagesAndTheErrorShape) {
  Reply got = serve(formRequest("Action=ListEntitiesForPolicy&MaxItems=abc"));
  EXPECT_EQ(got.body,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<ErrorResponse xmlns=\"https://iam.amazonaws.com/doc/2010-05-08/\"><Error><Code>InvalidQueryParameter"
            "</Code><Message>Failed to parse ParsingListEntitiesForPolicy parameters</Message></Error>"
            "</ErrorResponse>")
      << "no RequestId element without a request id";

  http::Request r = formRequest("Action=GetUser&UserName=u");
  // The id travels in the context, not in the signed headers, so setting it after signing leaves
  // the signature valid.
  r.Ctx = Context::WithValue(r.Ctx, reqtrace::RequestIDKey, std::string("18C1F2A3B4C5D6E7"));
  got = serve(std::move(r));
  EXPECT_EQ(got.body,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<ErrorResponse xmlns=\"https://iam.amazonaws.com/doc/2010-05-08/\"><Error><Code>ServiceUnavailable"
            "</Code><Message>IAM Service is not available</Message></Error><RequestId>18C1F2A3B4C5D6E7</RequestId>"
            "</ErrorResponse>");

  http::testing::ResponseRecorder w;
  // No descriptor has the number 9999, so the ServiceFailure row supplies both the code word and
  // the status 500.
  writeIamXMLErrorResponse(w, http::Request{}, 9999);
  EXPECT_EQ(w.Code, 500);
  EXPECT_EQ(codeWord(w.Body), "ServiceFailure") << "a code without a row";
  EXPECT_EQ(http::HeaderGet(w.SentHeaders, "Content-Type"), "application/xml");
}

// authenticationCode turns a store failure into kNotStarted or kServiceFailure. Either is accepted
// here; a plain refusal would answer 400 and fail the test.
TEST_F(Frame, AnIdentityStoreThatCannotBeAskedIsAnOutage) {
  iam_.lookupFailure = errors::New("connection refused");
  const Reply got = serve(formRequest("Action=ListUsers"));
  EXPECT_GE(got.code, 500) << got.body;
}

// The count catches an action added or dropped, the names a misspelt entry among those listed.
// Adding an action means raising the 50.
TEST(ActionTable, HasTheFiftyActions) {
  EXPECT_EQ(iamActionHandlers.size(), 50u);
  for (const char* name : {"AddUserToGroup", "UntagUser", "PutUserPermissionsBoundary", "DeleteLoginProfile",
                           "ListEntitiesForPolicy", "SetDefaultPolicyVersion"}) {
    EXPECT_TRUE(iamActionHandlers.contains(name)) << name;
  }
  EXPECT_EQ(iamRouteHandlers().count("HandleIAMRequest"), 1u);
}

}  // namespace
}  // namespace vorerero::bridge::iamapi
