// The event-driven-policy service as its admin endpoints reach it: five
// entry points that read their own request and give a reply record or an
// error code of the service's error table.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "pkg/base/context.h"
#include "pkg/http/request.h"

namespace vorerero::bridge::admin {

// One row of the policy service's error table.
struct edpErrorRow {
  int status = 500;
  std::string code;
  std::string message;
};

// The row of code 27, which answers a code without a row.
edpErrorRow edpServiceFailureRow();

struct edpService {
  // (reply record, error code; 0 is success).
  using replyOp =
      std::function<std::pair<nlohmann::ordered_json, int>(const Context&, http::ResponseWriter&, http::Request&)>;
  replyOp CreatePolicy, UpdatePolicy, GetPolicy, ListPolicies;
  std::function<int(const Context&, http::ResponseWriter&, http::Request&)> DeletePolicy;
  // The row of a code, nullopt for a code without one.
  std::function<std::optional<edpErrorRow>(int)> ErrorCode;
};

// The process's policy service (package edp) and its error table.
edpService processEDPService();

}  // namespace vorerero::bridge::admin
