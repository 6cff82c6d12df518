// Signing a browser form upload's policy.
#include <chrono>

#include "s3client/client.h"
#include "s3client/pkg/s3utils/utils.h"
#include "s3client/pkg/signer/signer.h"
#include "s3client/post_policy.h"

namespace s3client {

// Signs the policy and returns the URL to post to with the form fields to send. Expiry, key and
// bucket are checked first, then location, URL and credentials are worked out, and up to that
// point p is unchanged. From there the signer type picks one of two branches, which both write
// their fields into p and return a copy of its form data.
Result<std::pair<http::URL, std::map<std::string, std::string>>> Client::PresignedPostPolicy(const Context&,
                                                                                             PostPolicy& p) {
  namespace errors = vorerero::errors;
  using vorerero::Unexpected;
  if (!p.expiration) return Unexpected(errors::New("Expiration time must be specified"));
  if (!p.formData.contains("key")) return Unexpected(errors::New("object key must be specified"));
  const auto bucketField = p.formData.find("bucket");
  if (bucketField == p.formData.end()) return Unexpected(errors::New("bucket name must be specified"));
  const std::string bucketName = bucketField->second;

  VORERERO_TRY(const std::string location, getBucketLocation(bucketName));
  const bool isVirtualHost = isVirtualHostStyleRequest(EndpointURL(), bucketName);
  VORERERO_TRY(http::URL u, makeTargetURL(bucketName, "", location, isVirtualHost, {}));
  VORERERO_TRY(const credentials::Value value, credentialsValue());
  if (credentials::IsAnonymous(value.SignerType)) {
    return Unexpected(errInvalidArgument("Presigned operations are not supported for anonymous credentials"));
  }
  // One instant in whole seconds serves the date field, the credential and the signature, which
  // have to agree with each other.
  const auto t = std::chrono::time_point_cast<std::chrono::seconds>(signingNow());

  if (credentials::IsV2(value.SignerType)) {
    // This branch adds no conditions: the document is signed as the setters left it.
    const std::string policyBase64 = p.base64();
    p.formData["policy"] = policyBase64;
    p.formData[s3utils::IsGoogleEndpoint(EndpointURL()) ? "GoogleAccessId" : "AWSAccessKeyId"] = value.AccessKeyID;
    p.formData["signature"] = signer::PostPresignSignatureV2(policyBase64, value.SecretAccessKey);
    return std::pair{std::move(u), p.formData};
  }

  const std::string date = signer::formatAmzDate(t);
  const std::string credential = signer::GetCredential(value.AccessKeyID, location, t, "s3");
  // The signing conditions must be in the policy before it is encoded, because the signature is
  // made over the encoded text.
  VORERERO_RETURN_IF_ERROR(p.addNewPolicy({"eq", "$x-amz-date", date}));
  VORERERO_RETURN_IF_ERROR(p.addNewPolicy({"eq", "$x-amz-algorithm", std::string(signer::kSignV4Algorithm)}));
  VORERERO_RETURN_IF_ERROR(p.addNewPolicy({"eq", "$x-amz-credential", credential}));
  // A session token appears both as a condition, which the signature covers, and as a form field
  // below.
  if (!value.SessionToken.empty()) {
    VORERERO_RETURN_IF_ERROR(p.addNewPolicy({"eq", "$x-amz-security-token", value.SessionToken}));
  }
  // Encoded after the last condition; one added later would be missing from the signed text.
  const std::string policyBase64 = p.base64();
  p.formData["policy"] = policyBase64;
  p.formData["x-amz-algorithm"] = std::string(signer::kSignV4Algorithm);
  p.formData["x-amz-credential"] = credential;
  p.formData["x-amz-date"] = date;
  if (!value.SessionToken.empty()) p.formData["x-amz-security-token"] = value.SessionToken;
  p.formData["x-amz-signature"] = signer::PostPresignSignatureV4(policyBase64, t, value.SecretAccessKey, location);
  return std::pair{std::move(u), p.formData};
}

}  // namespace s3client
