#include "s3client/pkg/encrypt/ssec.h"

#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"

namespace s3client::encrypt {

namespace {

class ssec final : public ServerSide {
 public:
  explicit ssec(std::string key) : key_(std::move(key)) {}
  void Marshal(Header& h) const override {
    using vorerero::encoding::Base64Encode;
    h["X-Amz-Server-Side-Encryption-Customer-Algorithm"] = {"AES256"};
    h["X-Amz-Server-Side-Encryption-Customer-Key"] = {Base64Encode(key_)};
    h["X-Amz-Server-Side-Encryption-Customer-Key-Md5"] = {Base64Encode(vorerero::digest::MD5(key_))};
  }
  std::string Type() const override { return "SSE-C"; }

 private:
  std::string key_;
};

}  // namespace

vorerero::Result<std::shared_ptr<ServerSide>> NewSSEC(std::string_view key) {
  if (key.size() != 32) return vorerero::Unexpected(vorerero::errors::New("the SSE-C key must be 32 bytes"));
  return std::shared_ptr<ServerSide>(std::make_shared<ssec>(std::string(key)));
}

}  // namespace s3client::encrypt
