/*
 * Checks the translation in two groups: service replies by code word and status, and network
 * failures by the host they concern. Inputs that must change stand next to inputs that must come
 * back equal, so a rule that grows too wide fails here as well as one that is lost.
 */
#include "cmd/gateway/azure/object_errors.h"

#include <gtest/gtest.h>

#include "cmd/errors/api_error_values.h"
#include "cmd/errors/object_api_errors.h"
#include "cmd/gateway/azure/service_error.h"
#include "pkg/base/net_error.h"

namespace vorerero::cmd::azure {
namespace {

// Fills only the status and the code, the two fields the translation reads.
Error service(int status, std::string code) {
  return ServiceError{.StatusCode = status, .Code = std::move(code), .Text = {}, .QueryParameterName = {}};
}

TEST(AzureToObjectErrorTest, ServiceReplies) {
  EXPECT_FALSE(azureToObjectError(Error()));
  struct Case {
    Error err;
    std::string bucket, object;
    Error want;
  };
  // Whether a 404 becomes ObjectNotFound or BucketNotFound depends on the object name passed in,
  // not on the code word, so the last column follows the third.
  const Case cases[] = {
      {service(409, "ContainerAlreadyExists"), "b", "", BucketExists{.Bucket = "b", .Object = {}}},
      {service(400, "InvalidResourceName"), "b", "o", BucketNameInvalid{.Bucket = "b", .Object = {}}},
      {service(413, "RequestBodyTooLarge"), "b", "o", PartTooBig{}},
      {service(400, "InvalidMetadata"), "b", "o", UnsupportedMetadata{}},
      {service(400, "InvalidBlockList"), "b", "o", InvalidPart{}},
      {service(404, "BlobNotFound"), "b", "o", ObjectNotFound{.Bucket = "b", .Object = "o"}},
      {service(404, "ContainerNotFound"), "b", "", BucketNotFound{.Bucket = "b", .Object = {}}},
      {service(400, "InvalidQueryParameterValue"), "b", "", BucketNameInvalid{.Bucket = "b", .Object = {}}},
  };
  for (const Case& c : cases) {
    Error got = azureToObjectError(c.err, c.bucket, c.object);
    EXPECT_TRUE(IsErr(got, {c.want})) << c.err.Message() << " -> " << got.Message();
  }
  // A bad request about an object is returned as it is.
  Error badHeader = service(400, "InvalidHeaderValue");
  EXPECT_EQ(azureToObjectError(badHeader, "b", "o"), badHeader);
  // No rule covers 409 in general; only the code word ContainerAlreadyExists is matched, so this
  // one passes through.
  Error conflict = service(409, "LeaseIdMissing");
  EXPECT_EQ(azureToObjectError(conflict, "b", "o"), conflict);
}

TEST(AzureToObjectErrorTest, NameResolutionOnlyOfTheAccountHost) {
  const std::string host = "acct.blob.core.windows.net";
  Error own = net::OpError{.Op = "dial", .Addr = host, .Err = errors::New("Could not resolve host: " + host)};
  EXPECT_EQ(azureToObjectError(own, "b", "", host), errInvalidAccessOrSecretKey);
  // A lookup failed here too, but of a host other than the account's, so it stays a network error.
  Error other = net::OpError{.Op = "dial", .Addr = "x.localhost:1", .Err = errors::New("Could not resolve host: x")};
  EXPECT_EQ(azureToObjectError(other, "b", "", host), other);
  // The host is the account's, but the failure is not a lookup, so the credentials are not blamed.
  Error refused = net::OpError{.Op = "dial", .Addr = host, .Err = errors::New("Connection refused")};
  EXPECT_EQ(azureToObjectError(refused, "b", "", host), refused);
}

}  // namespace
}  // namespace vorerero::cmd::azure
