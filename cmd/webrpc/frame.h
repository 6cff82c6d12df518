// The console's JSON-RPC 2.0 transport: one POST per call, the methods of
// one service ("Web.<Name>") in a table, each with the record its params
// decode into.
//
// Wire rules: the content type must be "application/json" (any
// parameters); the body is read up to kMaxBody; a body that is not JSON is
// -32700, anything but a request object (a batch included) -32600, an
// unknown method -32601; params are an object or a one-element array
// holding one; params that do not decode are -32600 with the decoder's
// message. A method's error object is sent unchanged. A request without
// "id" is a notification: it runs and gets no reply body.
// Thread safety: the table is filled before serving, then only read.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "cmd/errors/web_api_errors.h"
#include "cmd/webrpc/params.h"
#include "pkg/http/request.h"

namespace vorerero::cmd::webrpc {

inline constexpr int64_t kMaxBody = int64_t{1} << 20;

inline constexpr int64_t kParseError = -32700;
inline constexpr int64_t kInvalidRequest = -32600;
inline constexpr int64_t kMethodNotFound = -32601;
inline constexpr int64_t kServerError = -32000;

// A method's result record as JSON, or its error object.
using Reply = std::expected<nlohmann::ordered_json, jsonRPCError>;

// Any other error of a method: -32000 with its text.
jsonRPCError serverError(const Error& err);

// The HTTP exchange a method runs in.
struct Call {
  http::ResponseWriter& w;
  http::Request& r;
};

class Service {
 public:
  using Method = std::function<Reply(Call&, const nlohmann::json& params)>;

  explicit Service(std::string name) : name_(std::move(name)) {}

  // Adds "<service>.<name>"; params decode into Args (default-constructed,
  // filled by its Fields(ParamReader&)) before fn runs.
  template <class Args>
  void Register(const std::string& name, std::function<Reply(Call&, const Args&)> fn) {
    methods_[name_ + "." + name] = [fn = std::move(fn)](Call& c, const nlohmann::json& params) -> Reply {
      auto args = DecodeParams<Args>(params);
      if (!args) return std::unexpected(jsonRPCError{.Code = kInvalidRequest, .Message = args.error().Message()});
      return fn(c, *args);
    };
  }

  // The HTTP handler of the service.
  void Serve(http::ResponseWriter& w, http::Request& r) const;

 private:
  std::string name_;
  std::map<std::string, Method, std::less<>> methods_;
};

}  // namespace vorerero::cmd::webrpc
