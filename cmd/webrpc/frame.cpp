#include "cmd/webrpc/frame.h"

#include "pkg/base/io.h"

namespace vorerero::cmd::webrpc {

namespace {

constexpr std::string_view kReplyType = "application/json; charset=utf-8";

bool isJSONContentType(std::string_view ct) {
  std::string_view media = ct.substr(0, ct.find(';'));
  while (!media.empty() && media.back() == ' ') media.remove_suffix(1);
  while (!media.empty() && media.front() == ' ') media.remove_prefix(1);
  if (media.size() != 16) return false;
  for (size_t i = 0; i < media.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(media[i])) != "application/json"[i]) return false;
  }
  return true;
}

void send(http::ResponseWriter& w, int status, const nlohmann::ordered_json& reply) {
  http::HeaderSet(w.Headers(), "Content-Type", std::string(kReplyType));
  w.WriteHeader(status);
  // Text from the request or the registry need not be UTF-8; the strict
  // dump would throw and leave the client a bare 500.
  std::string text = reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // A failed write only cuts the reply short.
  (void)w.Write(text + "\n");
}

nlohmann::ordered_json errorReply(const jsonRPCError& e, const nlohmann::json& id) {
  nlohmann::ordered_json err = {{"code", e.Code}, {"message", e.Message}};
  if (e.Data) err["data"] = nlohmann::json::parse(*e.Data, nullptr, false);
  return {{"jsonrpc", "2.0"}, {"error", std::move(err)}, {"id", id}};
}

void sendError(http::ResponseWriter& w, int status, int64_t code, std::string message,
               const nlohmann::json& id = nullptr) {
  send(w, status, errorReply(jsonRPCError{.Code = code, .Message = std::move(message)}, id));
}

// The body, or nullopt once the error reply is sent.
std::optional<std::string> readBody(http::ResponseWriter& w, http::Request& r) {
  if (r.ContentLength > kMaxBody) {
    sendError(w, 413, kInvalidRequest, "request body too large");
    return std::nullopt;
  }
  std::string body;
  if (r.Body) {
    // One byte past the bound tells an over-long body from one that fits.
    io::LimitReader limited(*r.Body, kMaxBody + 1);
    auto all = io::ReadAll(limited);
    if (!all) {
      sendError(w, 400, kInvalidRequest, "request body could not be read");
      return std::nullopt;
    }
    body = std::move(*all);
  }
  if (static_cast<int64_t>(body.size()) > kMaxBody) {
    sendError(w, 413, kInvalidRequest, "request body too large");
    return std::nullopt;
  }
  return body;
}

// The params object of a request: absent or null is {}, a one-element array
// its element; nullopt for anything else.
std::optional<nlohmann::json> paramsOf(const nlohmann::json& req) {
  auto it = req.find("params");
  if (it == req.end() || it->is_null()) return nlohmann::json::object();
  if (it->is_object()) return *it;
  if (it->is_array() && it->size() == 1 && ((*it)[0].is_object() || (*it)[0].is_null())) {
    return (*it)[0].is_null() ? nlohmann::json::object() : (*it)[0];
  }
  return std::nullopt;
}

}  // namespace

jsonRPCError serverError(const Error& err) { return jsonRPCError{.Code = kServerError, .Message = err.Message()}; }

void Service::Serve(http::ResponseWriter& w, http::Request& r) const {
  if (!isJSONContentType(http::HeaderGet(r.Header, "Content-Type"))) {
    sendError(w, 415, kInvalidRequest, "unrecognized Content-Type: " + http::HeaderGet(r.Header, "Content-Type"));
    return;
  }
  auto body = readBody(w, r);
  if (!body) return;
  nlohmann::json req = nlohmann::json::parse(*body, nullptr, false);
  if (req.is_discarded()) return sendError(w, 200, kParseError, "parse error: the body is not JSON");
  if (!req.is_object()) {
    return sendError(w, 200, kInvalidRequest,
                     req.is_array() ? "batch requests are not supported" : "the request is not an object");
  }
  auto idIt = req.find("id");
  const bool notification = idIt == req.end();
  nlohmann::json id = notification ? nlohmann::json(nullptr) : *idIt;
  if (!id.is_null() && !id.is_string() && !id.is_number()) {
    return sendError(w, 200, kInvalidRequest, "id must be a string, a number or null");
  }
  auto version = req.find("jsonrpc");
  if (version == req.end() || *version != "2.0") {
    return sendError(w, 200, kInvalidRequest, "jsonrpc must be \"2.0\"", id);
  }
  auto methodIt = req.find("method");
  if (methodIt == req.end() || !methodIt->is_string()) {
    return sendError(w, 200, kInvalidRequest, "method must be a string", id);
  }
  const std::string method = methodIt->get<std::string>();
  auto m = methods_.find(method);
  if (m == methods_.end()) return sendError(w, 200, kMethodNotFound, "method not found: " + method, id);
  auto params = paramsOf(req);
  if (!params) return sendError(w, 200, kInvalidRequest, "params must be an object or an array of one object", id);

  Call call{w, r};
  Reply reply = m->second(call, *params);
  if (notification) {
    w.WriteHeader(204);
    return;
  }
  if (!reply) return send(w, 200, errorReply(reply.error(), id));
  send(w, 200, nlohmann::ordered_json{{"jsonrpc", "2.0"}, {"result", std::move(*reply)}, {"id", id}});
}

}  // namespace vorerero::cmd::webrpc
