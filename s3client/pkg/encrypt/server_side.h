// The server-side encryption that a request asks for.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace s3client::encrypt {

// Header name -> values, as the request carries them.
using Header = std::map<std::string, std::vector<std::string>>;

class ServerSide {
 public:
  virtual ~ServerSide() = default;
  // Writes the encryption's request headers into h.
  virtual void Marshal(Header& h) const = 0;
  // The kind of encryption as text ("SSE-C", "KMS" or "S3").
  virtual std::string Type() const = 0;
};

}  // namespace s3client::encrypt
