/*
 * Pins the exact text that gets signed, once for a request with a body, headers and a query, and
 * once for a bare one. The expected strings are written out in full because a single missing empty
 * line changes the signature.
 */
#include "cmd/gateway/azure/shared_key.h"

#include <gtest/gtest.h>

#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"

namespace vorerero::cmd::azure {
namespace {

namespace http = s3client::http;

TEST(SharedKeyTest, StringToSignCanonicalisesHeadersAndQuery) {
  http::Request req;
  req.Method = "PUT";
  req.Url.Scheme = "https";
  req.Url.Host = "acct.blob.core.windows.net";
  req.Url.Path = "/c/a b";
  req.Url.RawPath = "/c/a%20b";
  req.Url.RawQuery = "comp=block&BlockID=id%3D%3D";
  req.Headers["x-ms-version"] = {"2016-05-31"};
  req.Headers["x-ms-date"] = {"Mon, 02 Jan 2006 15:04:05 GMT"};
  // The mixed-case name and padded value must come out as "x-ms-meta-b:v", sorted between the date
  // and the version.
  req.Headers["X-Ms-Meta-B"] = {" v "};
  http::HeaderSet(req.Headers, "Content-Type", "text/plain");
  req.Body = std::make_shared<io::StringReader>("abc");
  req.ContentLength = 3;
  EXPECT_EQ(StringToSign(req, "acct"),
            "PUT\n\n\n3\n\ntext/plain\n\n\n\n\n\n\n"
            "x-ms-date:Mon, 02 Jan 2006 15:04:05 GMT\nx-ms-meta-b:v\nx-ms-version:2016-05-31\n"
            "/acct/c/a%20b\nblockid:id==\ncomp:block");
  // Recomputing the text after signing works because Authorization does not enter it.
  SignSharedKey(req, "acct", "key");
  EXPECT_EQ(http::HeaderGet(req.Headers, "Authorization"),
            "SharedKey acct:" +
                encoding::Base64Encode(digest::HmacSum(digest::Algorithm::kSHA256, "key", StringToSign(req, "acct"))));
}

// Twelve line ends follow the method: its own and eleven for empty fields, the length among them.
TEST(SharedKeyTest, EmptyBodyHasNoLength) {
  http::Request req;
  req.Method = "DELETE";
  req.Url.Path = "/c";
  req.Url.RawQuery = "restype=container";
  EXPECT_EQ(StringToSign(req, "a"), "DELETE\n\n\n\n\n\n\n\n\n\n\n\n/a/c\nrestype:container");
}

}  // namespace
}  // namespace vorerero::cmd::azure
