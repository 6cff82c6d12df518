// HTTPS requests of the ACME client, behind an interface so that the
// protocol is tested with a scripted server.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace vorerero::acme {

struct HTTPReply {
  long Status = 0;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  // The first value of a header, compared without case; "" when absent.
  std::string Header(std::string_view name) const;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // body empty with method "GET"/"HEAD"; else a POST of body as
  // application/jose+json. A reply of any status is a result; only a
  // failure to get one is an error.
  virtual Result<HTTPReply> Do(const Context& ctx, std::string_view method, const std::string& url,
                               const std::string& body) = 0;
};

// libcurl, one connection kept for reuse. caFile, when set, is trusted
// besides the system's roots. Thread safety: calls are serialised.
std::shared_ptr<Transport> NewCurlTransport(std::string caFile);

}  // namespace vorerero::acme
