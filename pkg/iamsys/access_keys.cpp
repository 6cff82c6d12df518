#include "pkg/iamsys/access_keys.h"

namespace vorerero::iamsys {

namespace {
class notStarted final : public AccessKeys {
 public:
  Result<AccessKeyUser> GetAccessKeyUser(const std::string&) override {
    return Unexpected(errors::New("IAM service is not started"));
  }
};
}  // namespace

AccessKeys& ProcessAccessKeys() {
  static notStarted s;
  return s;
}

}  // namespace vorerero::iamsys
