// How a request authenticates, and the kinds the signature check lets
// through.
#pragma once

#include <set>

namespace vorerero::cmd {

enum class authType {
  Unknown = 0,
  Anonymous = 1,
  PresignedV4 = 2,
  PresignedV2 = 3,
  PostPolicy = 4,
  StreamingSigned = 5,
  Signed = 6,
  SignedV2 = 7,
  JWT = 8,  // console token
};

// The signature check passes these straight on; unknown and console-token
// requests are not S3 requests.
inline const std::set<authType> supportedAuthTypes = {
    authType::Anonymous, authType::PresignedV4, authType::PresignedV2, authType::Signed,
    authType::SignedV2,  authType::PostPolicy,  authType::StreamingSigned,
};

}  // namespace vorerero::cmd
