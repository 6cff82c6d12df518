// A form-encoded POST to "/" signed for "iam" as the HTTP server hands it
// to HandleIAMRequest, with its payload hash in X-Amz-Content-Sha256 (the
// body's own unless payloadHash is given).
#pragma once

#include <chrono>
#include <string>

#include "cmd/auth/auth_test_fixture.h"
#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"
#include "s3client/pkg/signer/signer.h"

namespace vorerero::bridge::iamapi::testing {

inline http::Request signedForm(const std::string& body, const std::string& query, std::string_view key,
                                std::string_view secret,
                                const std::string& contentType = "application/x-www-form-urlencoded; charset=utf-8",
                                const std::string& payloadHash = "") {
  auto c = cmd::testing::clientRequest("POST", "http://127.0.0.1:9000/" + (query.empty() ? "" : "?" + query));
  s3client::http::HeaderSet(c.Headers, "Content-Type", contentType);
  s3client::http::HeaderSet(c.Headers, "X-Amz-Content-Sha256",
                            payloadHash.empty() ? encoding::HexEncode(digest::SHA256(body)) : payloadHash);
  s3client::signer::SignV4At(c, key, secret, "", "us-east-1", "iam", std::chrono::system_clock::now());
  auto r = cmd::testing::fromClient(c);
  r.Body = std::make_shared<io::StringReader>(body);
  r.ContentLength = static_cast<int64_t>(body.size());
  return r;
}

}  // namespace vorerero::bridge::iamapi::testing
