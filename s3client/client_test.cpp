// Request building, endpoint rules, redirects and bucket locations, with a
// scripted transport in place of the network.
#include "s3client/client.h"

#include <gtest/gtest.h>

#include "s3client/pkg/signer/signer.h"
#include "s3client/utils.h"

namespace s3client {
namespace {

using vorerero::Context;
namespace io = vorerero::io;

// Answers each request with the script's reply and records it.
class scriptedTransport : public http::RoundTripper {
 public:
  using Script = std::function<http::Response(const http::Request&)>;
  explicit scriptedTransport(Script s) : script_(std::move(s)) {}
  // The request is recorded before the script runs, so seen holds it whatever the script answers.
  // The reply then gets the request's URL and method, which lets scripts build replies from a
  // status, a body and headers alone.
  Result<http::Response> RoundTrip(http::Request& req) override {
    seen.push_back(req);
    http::Response r = script_(req);
    r.RequestURL = req.Url;
    r.RequestMethod = req.Method;
    // A script that sets no status line gets one made from its code, so a 404 reads "404 Not
    // Found".
    if (r.Status.empty()) r.Status = fmt::format("{} {}", r.StatusCode, http::StatusText(r.StatusCode));
    return r;
  }
  // Holds copies in sending order. Tests use it to count requests, compare hosts, and prove that
  // nothing was sent.
  std::vector<http::Request> seen;

 private:
  Script script_;
};

// Every call builds a new body object, so a script may answer many requests with the same text.
// Body is set even for an empty string, so readers of the reply need no null check.
http::Response reply(int status, std::string body = "", http::Header h = {}) {
  http::Response r;
  r.StatusCode = status;
  r.Headers = std::move(h);
  r.Body = std::make_unique<http::BytesBody>(std::move(body));
  return r;
}

// Builds a client with defaults that most tests can keep: plain HTTP, V4 keys, automatic bucket
// lookup and no fixed region. An empty region leaves the client to learn it from the host, a
// location request or an error reply.
Client newClient(const std::string& endpoint, std::shared_ptr<http::RoundTripper> t, bool secure = false,
                 std::shared_ptr<credentials::Credentials> creds = credentials::NewStaticV4("AK", "SK", ""),
                 BucketLookupType lookup = BucketLookupType::BucketLookupAuto, std::string region = "") {
  Options o{.Creds = std::move(creds),
            .Secure = secure,
            .Transport = std::move(t),
            .Region = std::move(region),
            .BucketLookup = lookup};
  auto c = Client::New(endpoint, &o);
  EXPECT_TRUE(c) << endpoint << ": " << c.error().Message();
  return *c;
}

// Every reply is a 200 that also reads as a location answer.
std::shared_ptr<scriptedTransport> okTransport() {
  // Returned as a shared pointer so that a test can keep its own handle and read seen after the
  // client has taken the transport.
  return std::make_shared<scriptedTransport>(
      [](const http::Request&) { return reply(200, "<LocationConstraint>us-east-1</LocationConstraint>"); });
}

TEST(ClientTest, Construction) {
  // The endpoint "h" is accepted elsewhere in these tests, so the null options are the one cause
  // of this error.
  EXPECT_EQ(Client::New("h", nullptr).error().Message(), "no options provided");
  struct Case {
    std::string endpoint;
    std::string error;  // "" for a valid one; a suffix otherwise
  };
  // A port is allowed but a path is not, and the text depends on where the path stands: after a
  // port it is reported as a path, without one the whole endpoint fails as a host name. Amazon and
  // Google hosts are held to their service names, so a bucket in front of them is refused.
  const Case cases[] = {
      {"play.example.com", ""},
      {"127.0.0.1:9000", ""},
      {"h:9000:1", "too many colons in address"},
      {"h:9000/path", "Endpoint url cannot have fully qualified paths."},
      {"h/path", " does not follow ip address or domain name standards."},
      {"h!x", " does not follow ip address or domain name standards."},
      {"bkt.s3.amazonaws.com", "Amazon S3 endpoint should be 's3.amazonaws.com'."},
      {"x.googleapis.com", "Google Cloud Storage endpoint should be 'storage.googleapis.com'."},
  };
  for (const auto& c : cases) {
    // New writes into the options it is given, as the region check further down shows, so each
    // case gets a fresh struct and nothing carries over.
    Options o{.Transport = okTransport()};
    auto client = Client::New(c.endpoint, &o);
    if (c.error.empty()) {
      EXPECT_TRUE(client) << c.endpoint;
    } else {
      ASSERT_FALSE(client) << c.endpoint;
      // Matched as a suffix because some messages start with the endpoint itself, as the leading
      // space in " does not follow" shows.
      EXPECT_TRUE(client.error().Message().ends_with(c.error)) << c.endpoint << ": " << client.error().Message();
    }
  }
  // The endpoint decides the signature; the region comes from the host.
  Options o{.Transport = okTransport()};
  auto google = Client::New("storage.googleapis.com", &o);
  ASSERT_TRUE(google);
  EXPECT_TRUE(google->IsV2());
  Options a{.Transport = okTransport()};
  auto amazon = Client::New("s3.eu-west-2.amazonaws.com", &a);
  ASSERT_TRUE(amazon);
  // No credentials are given in these options, so V4 here follows from the Amazon host alone.
  EXPECT_EQ(amazon->overrideSignerType(), credentials::SignatureType::SignatureV4);
  // The region is read back from the caller's struct, not from the client: New fills in Region
  // from the host name.
  EXPECT_EQ(a.Region, "eu-west-2");
  // V2 keys on an ordinary host do not make IsV2 true. The signature of each request still follows
  // the keys: RequestForms signs with the same kind of client and gets an "AWS AK:" header.
  EXPECT_FALSE(newClient("h", okTransport(), false, credentials::NewStaticV2("a", "b", "")).IsV2());
}

TEST(ClientTest, Switches) {
  Client c = newClient("h", okTransport());
  // An application without a version is ignored, so the user agent stays as it was.
  c.SetAppInfo("app", "");
  http::Request r;
  c.setUserAgent(r);
  EXPECT_EQ(http::HeaderGet(r.Headers, "User-Agent").find("app"), std::string::npos);
  c.SetAppInfo("app", "1.2");
  // The same request is stamped a second time, so the new value has to replace the one from the
  // first call for the suffix to be seen.
  c.setUserAgent(r);
  EXPECT_TRUE(http::HeaderGet(r.Headers, "User-Agent").ends_with(" app/1.2"));

  c.SetRawRequestHeaders({{"X-A", {"1"}}});
  Client copy = c;
  // Compares addresses, not contents: both clients refer to one and the same map.
  EXPECT_EQ(&copy.GetRawRequestHeaders(), &c.GetRawRequestHeaders()) << "copies share the maps until reset";
  // Reset must give the copy a map of its own. Clearing the shared one would also empty the
  // headers of c, which the size check below would catch.
  copy.ResetRawHeaders();
  EXPECT_TRUE(copy.GetRawRequestHeaders().empty());
  EXPECT_EQ(c.GetRawRequestHeaders().size(), 1u);
  c.SetRawResponseHeaders({{"X-B", {"2"}}});
  c.SetRawResponseHeaders({{"X-C", {"3"}}});
  EXPECT_EQ(c.GetRawResponseHeaders().size(), 2u) << "replies accumulate";

  c.SetS3TransferAccelerate("accel.example");
  // The host is "h", not an Amazon one, so the accelerate host set above must not replace it.
  EXPECT_TRUE(c.makeTargetURL("b", "", "us-east-1", false, {})->Host == "h") << "ignored off Amazon";
}

TEST(ClientTest, TargetURLs) {
  // location is the region the bucket is said to be in, and virtualHost asks for the bucket in the
  // host name instead of the path.
  struct Case {
    std::string endpoint;
    bool secure;
    std::string bucket, object, location;
    bool virtualHost;
    http::Values query;
    std::string want;
  };
  // A known Amazon region gives its dualstack host, while an unknown one keeps the plain endpoint.
  // The FIPS host stays as configured even when the location names another region. For Aliyun an
  // unknown region falls back to the Hangzhou host. A port is dropped just when it is the default
  // of the scheme: 80 goes with http and 443 with https, but 80 with https stays. In object names
  // a space is escaped and a slash is kept.
  const Case cases[] = {
      {"s3.amazonaws.com", true, "b", "o", "eu-west-1", false, {}, "https://s3.dualstack.eu-west-1.amazonaws.com/b/o"},
      {"s3.amazonaws.com", true, "b", "", "xx-nowhere-1", false, {}, "https://s3.amazonaws.com/b/"},
      {"s3-fips.us-east-1.amazonaws.com",
       true,
       "b",
       "",
       "eu-west-1",
       false,
       {},
       "https://s3-fips.us-east-1.amazonaws.com/b/"},
      {"nyc3.digitaloceanspaces.com", true, "b", "", "mars1", false, {}, "https://nyc3.digitaloceanspaces.com/b/"},
      {"oss-us-west-1.aliyuncs.com", true, "b", "", "unknown", false, {}, "https://oss-cn-hangzhou.aliyuncs.com/b/"},
      {"h:443", true, "b", "", "r", false, {}, "https://h/b/"},
      {"h:80", false, "b", "", "r", false, {}, "http://h/b/"},
      {"h:80", true, "b", "", "r", false, {}, "https://h:80/b/"},
      {"h", false, "b", "a b/c", "r", false, {}, "http://h/b/a%20b/c"},
      {"s3.amazonaws.com",
       false,
       "bkt",
       "o",
       "us-east-1",
       true,
       {{"acl", {""}}},
       "http://bkt.s3.dualstack.us-east-1.amazonaws.com/o?acl="},
  };
  for (const auto& c : cases) {
    Client client = newClient(c.endpoint, okTransport(), c.secure);
    // Called directly, without a request, so these cases check nothing but the mapping from
    // arguments to URL.
    auto u = client.makeTargetURL(c.bucket, c.object, c.location, c.virtualHost, c.query);
    ASSERT_TRUE(u) << c.endpoint;
    EXPECT_EQ(u->String(), c.want) << c.endpoint;
  }
  Client amazon = newClient("s3.amazonaws.com", okTransport(), true);
  amazon.SetS3TransferAccelerate("s3-accelerate.amazonaws.com");
  // The refusal comes although path style is asked for (virtualHost is false), so the period in
  // the name alone decides it.
  auto dotted = amazon.makeTargetURL("my.bucket", "", "us-east-1", false, {});
  ASSERT_FALSE(dotted);
  EXPECT_EQ(ToErrorResponse(dotted.error()).Message,
            "The name of the bucket used for Transfer Acceleration must be DNS-compliant and must not contain periods "
            "\u2018.\u2019.");
  // The accelerate host is used as it stands: neither the region nor "dualstack" is worked into
  // it.
  EXPECT_EQ(amazon.makeTargetURL("bucket", "", "us-east-1", false, {})->Host, "s3-accelerate.amazonaws.com");
}

TEST(ClientTest, RequestBuilding) {
  Context ctx = Context::Background();
  Client dns = newClient("127.0.0.1:9000", okTransport(), false, credentials::NewStaticV4("AK", "SK", ""),
                         BucketLookupType::BucketLookupDNS, "us-east-1");
  requestMetadata make;
  make.BucketName = "bkt";
  // A PUT with a bucket, no object and no query is a bucket creation. It keeps the bucket in the
  // path even though this client is set to DNS style.
  auto req = dns.newRequest(ctx, "PUT", make);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Url.String(), "http://127.0.0.1:9000/bkt/") << "bucket creation is path style";
  // With a query the same PUT addresses a setting of a bucket that exists, so the client's DNS
  // style applies and the bucket moves into the host.
  make.QueryValues = {{"versioning", {""}}};
  EXPECT_EQ(dns.newRequest(ctx, "PUT", make)->Url.Host, "bkt.127.0.0.1:9000");

  Client c = newClient("h", okTransport(), false, credentials::NewStaticV4("AK", "SK", ""),
                       BucketLookupType::BucketLookupPath, "us-east-1");
  // Raw headers are laid over those of the single operation. X-Empty has a name but no values and
  // must be left out altogether, not sent blank.
  c.SetRawRequestHeaders({{"X-Amz-Meta-K", {"raw"}}, {"X-Empty", {}}});
  requestMetadata m;
  m.BucketName = "bkt";
  m.ObjectName = "o";
  // Same header as the raw one but in lower case, so the names have to be matched without regard
  // to case for "raw" to win.
  m.CustomHeader = {{"x-amz-meta-k", {"op"}}};
  // The metadata holds a plain pointer to this reader, so the reader has to outlive the requests
  // built from m.
  io::StringReader body("data");
  m.ContentBody = &body;
  // The length rules over the reader: a reader with four bytes and a length of 0 still yields a
  // request without a body.
  m.ContentLength = 0;
  // An empty method becomes POST, as checked below.
  auto r = c.newRequest(ctx, "", m);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Method, "POST");
  EXPECT_EQ(http::HeaderGet(r->Headers, "X-Amz-Meta-K"), "raw");
  EXPECT_FALSE(r->Headers.contains("X-Empty"));
  EXPECT_EQ(r->Body, nullptr) << "length 0 sends no body";
  // No content hash was given in the metadata, so the header says that the payload is not part of
  // the signature.
  EXPECT_EQ(http::HeaderGet(r->Headers, "X-Amz-Content-Sha256"), "UNSIGNED-PAYLOAD");
  EXPECT_TRUE(http::HeaderGet(r->Headers, "Authorization").starts_with("AWS4-HMAC-SHA256 Credential=AK/"));

  // A length of -1 stands for an unknown size. The body is then kept and the -1 passed on to the
  // request, in contrast to the 0 above.
  m.ContentLength = -1;
  auto chunked = c.newRequest(ctx, "PUT", m);
  ASSERT_TRUE(chunked);
  EXPECT_NE(chunked->Body, nullptr);
  EXPECT_EQ(chunked->ContentLength, -1);

  Client ionos = newClient("s3-eu-central-1.ionoscloud.com", okTransport(), true,
                           credentials::NewStaticV4("AK", "SK", ""), BucketLookupType::BucketLookupPath, "de");
  requestMetadata im;
  im.BucketName = "bkt";
  im.CustomHeader = {{"X-Amz-Meta-Color", {"red"}}};
  auto ir = ionos.newRequest(ctx, "GET", im);
  ASSERT_TRUE(ir) << ir.error().Message();
  // For this host the user metadata name is sent in lower case, while the other headers, such as
  // X-Amz-Date, keep their usual spelling.
  EXPECT_TRUE(ir->Headers.contains("x-amz-meta-color"));
  EXPECT_TRUE(ir->Headers.contains("X-Amz-Date"));

  // Empty access and secret keys make the client anonymous. One key without the other is an error
  // instead, see IncompleteStaticKeysAreRefusedNotAnonymous.
  Client anon = newClient("h", okTransport(), false, credentials::NewStaticV4("", "", ""),
                          BucketLookupType::BucketLookupPath, "us-east-1");
  requestMetadata p;
  p.PresignURL = true;
  p.Expires = 60;
  EXPECT_EQ(anon.newRequest(ctx, "GET", p).error().Message(),
            "Presigned URLs cannot be generated with anonymous credentials.");
  // Presigning needs both PresignURL and a lifetime other than 0. With 0 the flag has no effect
  // and an anonymous client gets an ordinary unsigned request.
  p.Expires = 0;
  auto plain = anon.newRequest(ctx, "GET", p);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->Headers.contains("Authorization"));
  p.Expires = 60;
  // The same metadata that the anonymous client refused works with keys. The signature then goes
  // into the query instead of the Authorization header.
  auto presigned = c.newRequest(ctx, "GET", p);
  ASSERT_TRUE(presigned);
  EXPECT_NE(presigned->Url.RawQuery.find("&X-Amz-Signature="), std::string::npos);
}

TEST(ClientTest, IncompleteStaticKeysAreRefusedNotAnonymous) {
  auto t = okTransport();
  // An access key without its secret. Were this treated as anonymous, the request would go out
  // unsigned and the caller would see a puzzling denial instead of the real cause.
  Client c =
      newClient("h", t, false, credentials::NewStaticV4("AK", "", ""), BucketLookupType::BucketLookupPath, "us-east-1");
  requestMetadata m;
  m.BucketName = "bkt";
  auto r = c.executeMethod(Context::Background(), "GET", m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), credentials::ErrIncompleteStaticKeys);
  // Covers the location request as well: the keys must be checked before anything at all reaches
  // the transport.
  EXPECT_TRUE(t->seen.empty()) << "nothing is sent";
}

TEST(ClientTest, HashMaterials) {
  Client plain = newClient("h", okTransport(), false);
  // Over plain HTTP with V4 a SHA-256 sum is always among the hashes, and passing true adds a
  // second one to it.
  auto [a1, _1] = plain.hashMaterials(false);
  EXPECT_EQ(a1.size(), 1u);
  EXPECT_TRUE(a1.contains("sha256"));
  auto [a2, _2] = plain.hashMaterials(true);
  EXPECT_EQ(a2.size(), 2u);
  Client secure = newClient("h", okTransport(), true);
  auto [a3, _3] = secure.hashMaterials(false);
  ASSERT_TRUE(a3.contains("md5"));
  // The entry is marked as MD5 so that code handling the map's values can tell which kind of hash
  // it holds.
  EXPECT_TRUE(a3.at("md5")->isMD5);
  Options o{.Transport = okTransport()};
  auto google = Client::New("storage.googleapis.com", &o);
  // On the V2 endpoint no hash is prepared unless the caller asks for one.
  EXPECT_TRUE(google->hashMaterials(false).first.empty());
}

TEST(ClientTest, FourHundredTeachesTheRegion) {
  // The region sits in an error body, so the client has to read and parse the reply before the
  // caller gets it.
  const std::string body = "<Error><Code>AuthorizationHeaderMalformed</Code><Region>eu-west-3</Region></Error>";
  for (bool fixedRegion : {false, true}) {
    auto t = std::make_shared<scriptedTransport>([&](const http::Request& r) {
      // The location request alone succeeds. All others get the 400, including a repeat sent with
      // the region just learned, so the caller ends up with a 400 reply in both rounds.
      if (r.Url.RawQuery == "location=") return reply(200, "<LocationConstraint>us-east-1</LocationConstraint>");
      return reply(400, body);
    });
    Client c = newClient("h", t, false, credentials::NewStaticV4("AK", "SK", ""), BucketLookupType::BucketLookupPath,
                         fixedRegion ? "us-east-1" : "");
    requestMetadata m;
    m.BucketName = "bkt";
    // A 400 is handed back as a reply, not as an error. The caller judges the status.
    auto resp = c.executeMethod(Context::Background(), "GET", m);
    ASSERT_TRUE(resp);
    // The client has already read this body to find the region, so it must put a readable copy
    // back in its place.
    EXPECT_EQ(*io::ReadAll(*resp->Body), body) << "the caller still reads the whole reply";
    // With a fixed client region the reply teaches nothing: the cache keeps
    // what the location request answered.
    EXPECT_EQ(c.bucketLocCache().Get("bkt").first, fixedRegion ? "us-east-1" : "eu-west-3");
  }
}

TEST(ClientTest, CallbacksAndEmptyBodies) {
  auto t = std::make_shared<scriptedTransport>([](const http::Request& r) {
    if (r.Url.Path == "/denied") return reply(403, "<Error><Code>AccessDenied</Code><Message>no</Message></Error>");
    return reply(204);
  });
  Client c = newClient("h", t);
  std::vector<std::string> calls;
  std::vector<std::string> codes;
  // The callbacks take turns by outcome: one before each request, one for each reply with the
  // error decoded from it, and one for exchanges that bring no reply.
  c.SetCallbacks([&](const http::Request&) { calls.push_back("request"); },
                 [&](const http::Request&, const http::Response&, auto, const Error& err) {
                   calls.push_back("response");
                   // For a reply that is no failure the error is empty and its code reads as "",
                   // which is what the 204 records.
                   codes.push_back(ToErrorResponse(err).Code);
                 },
                 [&](const Error&) { calls.push_back("error"); });
  http::Request ok;
  ok.Url = *http::ParseURL("http://h/fine");
  // do_ sends the request exactly as built, without signing or a region lookup.
  ASSERT_TRUE(c.do_(ok));
  http::Request denied;
  denied.Url = *http::ParseURL("http://h/denied");
  auto resp = c.do_(denied);
  ASSERT_TRUE(resp);
  // The error was decoded from the body for the callback, yet the caller still finds the whole
  // body.
  EXPECT_EQ(*io::ReadAll(*resp->Body), "<Error><Code>AccessDenied</Code><Message>no</Message></Error>");
  // A 403 is still a reply, so "error" does not appear.
  EXPECT_EQ(calls, (std::vector<std::string>{"request", "response", "request", "response"}));
  EXPECT_EQ(codes, (std::vector<std::string>{"", "AccessDenied"}));

  http::Request put;
  put.Method = "PUT";
  put.Url = *http::ParseURL("http://h/o");
  put.Body = std::make_shared<io::StringReader>("");
  // Whether a reader is empty shows only when it is read, so the helper has to read from it. An
  // empty body is dropped so that the request does not look like one of unknown length.
  removeEmptyRequestBody(put);
  EXPECT_EQ(put.Body, nullptr);
  put.Body = std::make_shared<io::StringReader>("abc");
  // Whatever the helper read to find out must be put back in front, or the upload would lose its
  // first bytes. Reading "abc" in full proves it.
  removeEmptyRequestBody(put);
  ASSERT_NE(put.Body, nullptr);
  EXPECT_EQ(*io::ReadAll(*put.Body), "abc");
  // The helper does not set a length, even when it finds data.
  EXPECT_EQ(put.ContentLength, 0);

  const http::URL deep = *http::ParseURL("http://h/b/o/p");
  const http::URL shallow = *http::ParseURL("http://h/b");
  // The path is split at the first slash after the bucket, so later slashes stay in the object
  // name: "/b/o/p" gives "b" and "o/p". Without an object, or with a null URL, the parts that have
  // no value are empty strings.
  EXPECT_EQ(urlPath2BucketObjectName(&deep), std::make_pair(std::string("b"), std::string("o/p")));
  EXPECT_EQ(urlPath2BucketObjectName(&shallow), std::make_pair(std::string("b"), std::string()));
  EXPECT_EQ(urlPath2BucketObjectName(nullptr), std::make_pair(std::string(), std::string()));
}

TEST(ClientTest, TracesRedactSecrets) {
  auto t = std::make_shared<scriptedTransport>([](const http::Request& r) {
    if (r.Url.Path == "/b/missing") return reply(404, "<Error><Code>NoSuchKey</Code></Error>");
    return reply(200, "fine");
  });
  // The keys are long, distinct words so that the searches below cannot match them by chance.
  Client c = newClient("h", t, false, credentials::NewStaticV4("AKIDEXAMPLE", "SK", "SESSIONTOKEN"),
                       BucketLookupType::BucketLookupPath, "us-east-1");
  io::StringWriter out;
  // The writer is kept by pointer and read through out after each exchange, so it must outlive the
  // tracing.
  c.TraceErrorsOnlyOn(&out);
  requestMetadata m;
  m.BucketName = "b";
  m.BucketLocation = "us-east-1";
  m.ObjectName = "fine";
  ASSERT_TRUE(c.executeMethod(Context::Background(), "GET", m));
  EXPECT_EQ(out.str(), "") << "errors only: a 200 exchange is not traced";
  m.ObjectName = "missing";
  // A customer's encryption key travels in a header of its own, so it has to be hidden as well as
  // the Authorization header.
  m.CustomHeader = {{"X-Amz-Server-Side-Encryption-Customer-Key", {"SECRETKEYBYTES"}}};
  auto resp = c.executeMethod(Context::Background(), "GET", m);
  ASSERT_TRUE(resp);
  const std::string trace = out.str();
  EXPECT_TRUE(trace.starts_with("---------START-HTTP---------\nGET /b/missing HTTP/1.1\r\n")) << trace;
  // The access key is replaced but the rest of the credential scope after the slash stays
  // readable, which helps when a region or date is wrong.
  EXPECT_NE(trace.find("Credential=**REDACTED**/"), std::string::npos) << trace;
  EXPECT_NE(trace.find("Signature=**REDACTED**"), std::string::npos);
  EXPECT_NE(trace.find("<Error><Code>NoSuchKey</Code></Error>\n---------END-HTTP---------\n"), std::string::npos);
  for (const char* secret : {"AKIDEXAMPLE", "SESSIONTOKEN", "SECRETKEYBYTES"}) {
    EXPECT_EQ(trace.find(secret), std::string::npos) << secret;
  }
  // Tracing read the body to print it, and the caller must still get all of it.
  EXPECT_EQ(*io::ReadAll(*resp->Body), "<Error><Code>NoSuchKey</Code></Error>");

  // The V2 form has no field names to go by: both the key before the colon and the signature after
  // it are replaced.
  EXPECT_EQ(redactSignature("AWS AK:sig"), "AWS **REDACTED**:**REDACTED**");

  // A presigned request carries its secrets in the query.
  out.Take();
  // The copy still names the missing object, so the reply is a 404 again. That matters because
  // tracing is still limited to errors and a 200 would write nothing.
  requestMetadata p = m;
  p.PresignURL = true;
  p.Expires = 60;
  auto presigned = c.newRequest(Context::Background(), "GET", p);
  ASSERT_TRUE(presigned);
  // Sent through do_ because the URL is already signed. executeMethod would build a request of its
  // own.
  ASSERT_TRUE(c.do_(*presigned));
  const std::string presignTrace = out.str();
  EXPECT_NE(presignTrace.find("X-Amz-Signature=**REDACTED**"), std::string::npos) << presignTrace;
  for (const char* secret : {"AKIDEXAMPLE", "SESSIONTOKEN"}) {
    EXPECT_EQ(presignTrace.find(secret), std::string::npos) << secret;
  }
  c.TraceOff();
  out.Take();
  // The same call was traced above as a 404, so the empty output is due to TraceOff and not to the
  // errors-only filter.
  ASSERT_TRUE(c.executeMethod(Context::Background(), "GET", m));
  EXPECT_EQ(out.str(), "");
}

// A failed exchange's error text names the URL; a presigned URL's secrets
// must not travel with it into logs and the backend error history.
TEST(ClientTest, TransportErrorsHideQuerySecrets) {
  // Fails every exchange without a reply, which forces the client to write its own error text
  // around the URL.
  class failing final : public http::RoundTripper {
   public:
    vorerero::Result<http::Response> RoundTrip(http::Request&) override {
      return vorerero::Unexpected(vorerero::errors::New("connection refused"));
    }
  };
  HttpClient client(std::make_shared<failing>(), nullptr);
  http::Request req;
  req.Method = "GET";
  // Mixes Amazon's query secrets with a plain "sig" parameter and with versionId, which is no
  // secret and has to stay readable.
  req.Url = *http::ParseURL(
      "http://h:1/b/k?X-Amz-Credential=AKIDSECRET%2Fx&X-Amz-Security-Token=TOKENSECRET"
      "&X-Amz-Signature=deadbeefsig&versionId=v1&sig=azuresig");
  auto resp = client.Do(req);
  ASSERT_FALSE(resp);
  const std::string text = resp.error().Message();
  // Path and parameter names survive and each value is replaced up to the next ampersand, so the
  // message still tells which request failed.
  EXPECT_NE(text.find("/b/k?X-Amz-Credential=**REDACTED**&"), std::string::npos) << text;
  EXPECT_NE(text.find("&versionId=v1&sig=**REDACTED**"), std::string::npos) << text;
  for (const char* secret : {"AKIDSECRET", "TOKENSECRET", "deadbeefsig", "azuresig"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
}

TEST(RedirectTest, Rules) {
  struct Case {
    std::string name;
    std::string from;
    std::vector<std::pair<int, std::string>> hops;  // status and Location, in order
    std::string method;
    bool body;
    int wantStatus;       // 0 when the call fails
    std::string wantErr;  // a part of the error
  };
  // Redirects are followed on the same host and port and not from https to http. Five requests are
  // the limit: the first plus four redirects succeed, a fifth redirect fails. A 307 needs the body
  // again, and a streamed one cannot be replayed, so that reply goes back to the caller. A 303
  // turns into a GET without a body and is followed. A 301 or 302 for PUT or DELETE is returned as
  // it is, while HEAD follows and stays HEAD.
  const Case cases[] = {
      {"same host", "http://h:1/a", {{302, "/b"}}, "GET", false, 200, ""},
      {"another host",
       "http://h:1/a",
       {{302, "http://evil:1/b"}},
       "GET",
       false,
       0,
       "redirect to another host evil:1 refused"},
      {"another port", "http://h:1/a", {{307, "http://h:2/b"}}, "GET", false, 0, "redirect to another host h:2"},
      {"tls downgrade", "https://h/a", {{301, "http://h/b"}}, "GET", false, 0, "leaves TLS"},
      {"five hops", "http://h/0", {{302, "/1"}, {302, "/2"}, {302, "/3"}, {302, "/4"}}, "GET", false, 200, ""},
      {"six hops",
       "http://h/0",
       {{302, "/1"}, {302, "/2"}, {302, "/3"}, {302, "/4"}, {302, "/5"}},
       "GET",
       false,
       0,
       "stopped after 5 redirects"},
      {"streamed body", "http://h/a", {{307, "/b"}}, "PUT", true, 307, ""},
      {"see other", "http://h/a", {{303, "/b"}}, "POST", true, 200, ""},
      {"moved write", "http://h/a", {{302, "/b"}}, "PUT", false, 302, ""},
      {"moved delete", "http://h/a", {{301, "/b"}}, "DELETE", false, 301, ""},
      {"moved head", "http://h/a", {{301, "/b"}}, "HEAD", false, 200, ""},
  };
  for (const auto& c : cases) {
    // Index of the next scripted redirect. Once the list is used up, the script answers 200, which
    // marks the end of a redirect chain that was followed.
    size_t hop = 0;
    auto t = std::make_shared<scriptedTransport>([&](const http::Request&) {
      if (hop < c.hops.size()) {
        auto [status, location] = c.hops[hop++];
        return reply(status, "", {{"Location", {location}}});
      }
      return reply(200, "done");
    });
    std::string endpoint = http::ParseURL(c.from)->Host;
    Client client = newClient(endpoint, t, c.from.starts_with("https"));
    http::Request req;
    req.Method = c.method;
    req.Url = *http::ParseURL(c.from);
    // A header that holds a secret, set to show that it is carried along every hop and therefore
    // must stay on the first host.
    http::HeaderSet(req.Headers, "X-Amz-Security-Token", "tok");
    if (c.body) req.Body = std::make_shared<io::StringReader>("payload");
    auto resp = client.do_(req);
    if (c.wantStatus == 0) {
      ASSERT_FALSE(resp) << c.name;
      EXPECT_NE(resp.error().Message().find(c.wantErr), std::string::npos) << c.name << ": " << resp.error().Message();
    } else {
      ASSERT_TRUE(resp) << c.name << ": " << resp.error().Message();
      EXPECT_EQ(resp->StatusCode, c.wantStatus) << c.name;
    }
    // Checks the refused cases too: the client must stop before the request to the other host goes
    // out, not after.
    for (const auto& sent : t->seen) {
      EXPECT_EQ(sent.Url.Host, req.Url.Host) << c.name << ": nothing leaves the host";
      EXPECT_EQ(http::HeaderGet(sent.Headers, "X-Amz-Security-Token"), "tok") << c.name;
    }
    if (c.name == "see other") {
      EXPECT_EQ(t->seen.back().Method, "GET");
    }
    if (c.name.starts_with("moved")) {
      EXPECT_EQ(t->seen.back().Method, c.method) << c.name << ": a write is never turned into a GET";
    }
    EXPECT_EQ(client.EndpointURL().String(), http::ParseURL(c.from.substr(0, c.from.find('/', 8)))->String())
        << c.name << ": the endpoint is never rewritten by a redirect";
  }
}

TEST(BucketLocationTest, Replies) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    http::Header headers;
    std::string want;  // region, or "!" + error code
  };
  // An empty answer stands for us-east-1, and the old name EU for eu-west-1. A 403 is no failure
  // here: the region comes from the error body, or is us-east-1 when the body has none. A 501 is
  // decided by the Server header, so the same body gives "snowball" or an error. A 404 without a
  // body still gets the code NoSuchBucket, taken from the status.
  const Case cases[] = {
      {"empty", 200, "<LocationConstraint xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"/>", {}, "us-east-1"},
      {"EU", 200, "<LocationConstraint>EU</LocationConstraint>", {}, "eu-west-1"},
      {"named", 200, "<LocationConstraint>ap-south-1</LocationConstraint>", {}, "ap-south-1"},
      {"denied", 403, "", {}, "us-east-1"},
      {"denied with region",
       403,
       "<Error><Code>AccessDenied</Code><Region>sa-east-1</Region></Error>",
       {},
       "sa-east-1"},
      {"snowball", 501, "<Error><Code>NotImplemented</Code></Error>", {{"Server", {"AmazonSnowball"}}}, "snowball"},
      {"not implemented",
       501,
       "<Error><Code>NotImplemented</Code></Error>",
       {{"Server", {"Other"}}},
       "!NotImplemented"},
      {"missing", 404, "", {}, "!NoSuchBucket"},
  };
  for (const auto& c : cases) {
    auto t =
        std::make_shared<scriptedTransport>([&](const http::Request&) { return reply(c.status, c.body, c.headers); });
    Client client = newClient("h", t);
    // The second round tells a cached answer from a repeated request: a region costs one request
    // for both rounds, an error costs one for each.
    for (int round = 0; round < 2; ++round) {
      auto region = client.GetBucketLocation(Context::Background(), "bkt");
      if (c.want.starts_with("!")) {
        ASSERT_FALSE(region) << c.name;
        EXPECT_EQ(ToErrorResponse(region.error()).Code, c.want.substr(1)) << c.name;
      } else {
        ASSERT_TRUE(region) << c.name << ": " << region.error().Message();
        EXPECT_EQ(*region, c.want) << c.name;
      }
    }
    EXPECT_EQ(t->seen.size(), c.want.starts_with("!") ? 2u : 1u) << c.name << ": answers are cached, errors not";
    EXPECT_EQ(t->seen.front().Url.RequestURI(), "/bkt/?location=") << c.name;
  }
  auto t = okTransport();
  Client client = newClient("h", t);
  // The name is checked first, so a bad one costs no request.
  EXPECT_EQ(client.GetBucketLocation(Context::Background(), "a").error().Message(),
            "Bucket name cannot be shorter than 3 characters");
  EXPECT_TRUE(t->seen.empty());
}

TEST(BucketLocationTest, RequestForms) {
  Client tls = newClient("play.example.com:443", okTransport(), true);
  auto r = tls.getBucketLocationRequest("bkt");
  ASSERT_TRUE(r);
  // The default port is dropped here just as in makeTargetURL.
  EXPECT_EQ(r->Url.String(), "https://play.example.com/bkt/?location=");
  EXPECT_EQ(http::HeaderGet(r->Headers, "X-Amz-Content-Sha256"), "UNSIGNED-PAYLOAD");
  Client plain = newClient("h", okTransport(), false);
  // Without TLS the payload is signed. The request has no body, so its hash is the SHA-256 of an
  // empty string.
  EXPECT_EQ(http::HeaderGet(plain.getBucketLocationRequest("bkt")->Headers, "X-Amz-Content-Sha256"), sum256Hex(""));
  Client ali = newClient("oss-cn-beijing.aliyuncs.com", okTransport(), true, credentials::NewStaticV4("", "", ""));
  // Aliyun gets the bucket in the host and a bare "location" without the equals sign, unlike the
  // other hosts in this test.
  EXPECT_EQ(ali.getBucketLocationRequest("bkt")->Url.String(), "https://bkt.oss-cn-beijing.aliyuncs.com/?location");
  Client v2 = newClient("h", okTransport(), false, credentials::NewStaticV2("AK", "SK", ""));
  EXPECT_TRUE(http::HeaderGet(v2.getBucketLocationRequest("bkt")->Headers, "Authorization").starts_with("AWS AK:"));
}

TEST(BucketLocationTest, DigitalOceanSearch) {
  for (bool found : {true, false}) {
    // What the client's other requests see while the search is under way.
    Client* watched = nullptr;
    std::vector<std::string> seenMeanwhile;
    auto t = std::make_shared<scriptedTransport>([&](const http::Request& r) {
      // Runs in the middle of the search and reads the endpoint through the copy, so a change made
      // for a trial request would show up here. watched is null until the client exists and again
      // after the call.
      if (watched) seenMeanwhile.push_back(watched->EndpointURL().Host);
      if (found && r.Url.Host == "sgp1.digitaloceanspaces.com") {
        return reply(200, "<LocationConstraint>sgp1</LocationConstraint>");
      }
      return reply(404, "<Error><Code>NoSuchBucket</Code></Error>");
    });
    Client c = newClient("ams3.digitaloceanspaces.com", t, true);
    // Made before the search, to show that the endpoint is state shared between copies and not a
    // value of each one.
    Client copy = c;
    watched = &copy;
    auto region = c.GetBucketLocation(Context::Background(), "bkt");
    watched = nullptr;
    // Expects one entry for each request, all with the old host: three when sgp1 answers as the
    // third host asked, four when none has the bucket. Even during the request to sgp1 the
    // endpoint has not moved yet.
    EXPECT_EQ(seenMeanwhile, std::vector<std::string>(found ? 3 : 4, "ams3.digitaloceanspaces.com"))
        << "the endpoint moves once, to the region found, never to the regions tried";
    std::vector<std::string> hosts;
    for (const auto& r : t->seen) hosts.push_back(r.Url.Host);
    if (found) {
      ASSERT_TRUE(region);
      EXPECT_EQ(*region, "sgp1");
      // The configured region is asked first, then the others in a fixed order, and the search
      // stops at the first one that has the bucket.
      EXPECT_EQ(hosts, (std::vector<std::string>{"ams3.digitaloceanspaces.com", "nyc3.digitaloceanspaces.com",
                                                 "sgp1.digitaloceanspaces.com"}));
      EXPECT_EQ(copy.EndpointURL().Host, "sgp1.digitaloceanspaces.com") << "the endpoint moved for every copy";
    } else {
      ASSERT_FALSE(region);
      EXPECT_EQ(region.error().Message(), "Bucket not found");
      // The configured region plus the three to retry.
      EXPECT_EQ(hosts.size(), 4u);
      EXPECT_EQ(c.EndpointURL().Host, "ams3.digitaloceanspaces.com");
    }
  }
  EXPECT_EQ(getDigitalOceanRetryRegions("nyc3")->size(), 3u);
}

TEST(ObjectInfoTest, FromHeaders) {
  // Last-Modified is the one header that has to be present and valid, so the good cases build on
  // this set. The request id is here to show that it is filtered out.
  const http::Header base = {{"Last-Modified", {"Mon, 02 Jan 2006 15:04:05 GMT"}}, {"X-Amz-Request-Id", {"rid"}}};
  auto with = [&](const http::Header& extra) {
    http::Header h = base;
    // Assigns instead of appending, so an extra header replaces the one of the same name in base.
    for (auto& [k, v] : extra) h[k] = v;
    return h;
  };
  auto info =
      ToObjectInfo("b", "o",
                   with({{"Etag", {"\"abc\""}},
                         {"Content-Length", {"12"}},
                         {"Content-Type", {"   "}},
                         {"X-Amz-Meta-Color", {"blue"}},
                         {"X-Amz-Tagging-Count", {"2"}},
                         {"X-Amz-Delete-Marker", {"True"}},
                         {"X-Amz-Expiration", {"expiry-date=\"Fri, 23 Dec 2012 00:00:00 GMT\", rule-id=\"rule1\""}},
                         {"X-Amz-Version-Id", {"v1"}}}));
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->ETag, "abc");
  EXPECT_EQ(info->Size, 12);
  // A content type of nothing but blanks counts as missing and gets the default.
  EXPECT_EQ(info->ContentType, "application/octet-stream");
  // UserMetadata drops the X-Amz-Meta- prefix, while Metadata keeps the full header name.
  EXPECT_EQ(info->UserMetadata.at("Color"), "blue");
  EXPECT_TRUE(info->Metadata.contains("X-Amz-Meta-Color"));
  EXPECT_FALSE(info->Metadata.contains("X-Amz-Request-Id"));
  EXPECT_EQ(info->UserTagCount, 2);
  // The header says "True", but the comparison is exact and lower case, so this is no delete
  // marker.
  EXPECT_FALSE(info->IsDeleteMarker);
  EXPECT_EQ(info->ExpirationRuleID, "rule1");
  EXPECT_EQ(info->VersionID, "v1");
  // Without a Content-Length the size is -1, which keeps an unknown size apart from an empty
  // object.
  EXPECT_EQ(ToObjectInfo("b", "o", base)->Size, -1);
  // The date is not in the long form used above. The rule id is then empty as well, although it is
  // well formed itself.
  EXPECT_EQ(amzExpirationToExpiryDateRuleID("expiry-date=\"2012-12-23\", rule-id=\"r\"").second, "");

  struct Bad {
    http::Header h;
    std::string prefix;
  };
  const Bad bad[] = {
      {with({{"Content-Length", {"12x"}}}), "Content-Length is not an integer, failed with "},
      {{}, "Last-Modified time format is invalid, failed with "},
      {with({{"X-Amz-Tagging-Count", {"x"}}}), "x-amz-tagging-count is not an integer, failed with "},
  };
  for (const auto& b : bad) {
    auto r = ToObjectInfo("b", "o", b.h);
    ASSERT_FALSE(r);
    ErrorResponse e = ToErrorResponse(r.error());
    EXPECT_EQ(e.Code, "InternalError");
    EXPECT_TRUE(e.Message.starts_with(b.prefix)) << e.Message;
    // The error arises from reading the headers and not from a server's status, so there is no
    // status to report.
    EXPECT_EQ(e.StatusCode, 0);
  }
}

TEST(UtilsTest, Helpers) {
  EXPECT_EQ(trimEtag("\"abc"), "abc");
  // At most one quote is taken from each end, so doubled quotes leave one pair behind. The case
  // above has a quote at the start alone and still loses it.
  EXPECT_EQ(trimEtag("\"\"abc\"\""), "\"abc\"");
  EXPECT_TRUE(isStandardHeader("Content-Type"));
  EXPECT_TRUE(isStandardHeader("EXPIRES"));
  EXPECT_FALSE(isStandardHeader("X-Amz-Meta-A"));
  for (const char* h :
       {"X-Amz-Meta-A", "x-amz-grant-read", "X-Amz-Acl", "X-Amz-Server-Side-Encryption-Customer-Key-Md5"}) {
    EXPECT_TRUE(isAmzHeader(h)) << h;
  }
  // Not each name that starts with x-amz- counts: metadata, grants, the ACL and encryption headers
  // do, tagging does not.
  EXPECT_FALSE(isAmzHeader("x-amz-tagging"));
  EXPECT_EQ(sum256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sumMD5Base64(""), "1B2M2Y8AsgTpgAmY7PhCfg==");

  char buf[10];
  io::StringReader four("abcd");
  // Three outcomes for a buffer of ten bytes: some bytes but too few give an unexpected EOF with
  // the count, none at all gives a plain EOF, and a full buffer gives no error.
  EXPECT_EQ(readFull(four, buf), std::make_pair(size_t{4}, io::ErrUnexpectedEOF));
  io::StringReader none("");
  EXPECT_EQ(readFull(none, buf), std::make_pair(size_t{0}, ErrEOF));
  io::StringReader ten("0123456789");
  EXPECT_EQ(readFull(ten, buf), std::make_pair(size_t{10}, Error()));
}

// A seekable reader over a string.
class seekable : public io::Reader, public Seeker {
 public:
  explicit seekable(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(std::span<char> buf) override {
    // The inner min keeps the subtraction from wrapping when a seek went past the end: with 10
    // bytes and a position of 12 it gives 0 instead of a huge size. At the end Read returns 0 and
    // no error.
    size_t n = std::min(buf.size(), s_.size() - std::min(s_.size(), pos_));
    std::copy_n(s_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  Result<int64_t> Seek(int64_t off, int whence) override {
    // A whence of 0 counts from the start, 1 from the current position, and other values from the
    // end.
    pos_ = static_cast<size_t>((whence == 0   ? 0
                                : whence == 1 ? static_cast<int64_t>(pos_)
                                              : static_cast<int64_t>(s_.size())) +
                               off);
    return static_cast<int64_t>(pos_);
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

TEST(UtilsTest, HookReader) {
  seekable source("0123456789");
  seekable hook("0123456789");
  std::unique_ptr<hookReader> holder;
  // Without a hook there is nothing to wrap, so the source itself comes back and no hookReader is
  // needed.
  EXPECT_EQ(newHook(&source, nullptr, holder), &source);
  // holder owns the wrapper that r points to, so r is valid for as long as holder is.
  io::Reader* r = newHook(&source, &hook, holder);
  char buf[4];
  ASSERT_EQ(*r->Read(buf), 4u);  // the hook reads the same 4 bytes
  ASSERT_EQ(*hook.Seek(0, 1), 4);
  // Moves source and hook together, so both stand at 2 afterwards.
  EXPECT_EQ(*holder->Seek(2, 0), 2);
  // Moves the source behind the wrapper's back, so the two are now out of step: hook at 2, source
  // at 5.
  ASSERT_TRUE(source.Seek(5, 0));
  // A relative seek by 1 takes the hook to 3 and the source to 6. The wrapper compares the two and
  // reports the mismatch, since the hook would otherwise count other bytes than those sent.
  auto bad = holder->Seek(1, 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "hook seeker seeked 3 bytes, expected source 6 bytes");
}

}  // namespace
}  // namespace s3client
