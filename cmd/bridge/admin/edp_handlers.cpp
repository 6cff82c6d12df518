// The event-driven-policy endpoints: each checks the caller for its
// action and hands the request to the policy service.
#include "cmd/auth/authorization.h"
#include "cmd/bridge/admin/api_reply.h"
#include "cmd/bridge/admin/handlers.h"
#include "cmd/errors/api_error_response.h"
#include "cmd/web_context.h"
#include "pkg/edp/service.h"

namespace vorerero::bridge::admin {

namespace {

// The row is looked up in the service's own table first. An unset ErrorCode function and a code
// without a row both end in the failure row, so the client gets a complete record with status 500
// in either case.
void writeEdpAPIErrorResponse(http::ResponseWriter& w, const edpService& edp, int code) {
  std::optional<edpErrorRow> row = edp.ErrorCode ? edp.ErrorCode(code) : std::nullopt;
  if (!row) row = edpServiceFailureRow();
  writeAPIErrorRecord(w, row->status, row->message, row->code);
}

// An entry point's reply record as JSON, or its code.
template <class Entry>
edpService::replyOp replyOf(Entry entry) {
  // entry is captured by value because the returned op outlives this call. The response writer
  // goes unused: entry only returns its result, and edpCall does the writing.
  return [entry](const Context& ctx, http::ResponseWriter&, http::Request& r) {
    auto [reply, code] = entry(ctx, r);
    // An absent reply becomes JSON null, so reply is not dereferenced when the entry point gives
    // only a code.
    return std::pair<nlohmann::ordered_json, int>{reply ? reply->ToJSON() : nullptr, code};
  };
}

}  // namespace

edpService processEDPService() {
  // DeletePolicy is wired without replyOf since its entry point returns a bare code and no record.
  return {
      .CreatePolicy = replyOf(edp::CreatePolicy),
      .UpdatePolicy = replyOf(edp::UpdatePolicy),
      .GetPolicy = replyOf(edp::GetPolicy),
      .ListPolicies = replyOf(edp::ListPolicies),
      .DeletePolicy = [](const Context& ctx, http::ResponseWriter&,
                         http::Request& r) { return edp::DeletePolicy(ctx, r); },
      .ErrorCode = [](int code) -> std::optional<edpErrorRow> {
        // The table's row is copied field by field into edpErrorRow, which keeps the edp package's
        // row type out of the handlers.
        auto row = edp::LookupErrorCode(code);
        if (!row) return std::nullopt;
        return edpErrorRow{.status = row->StatusCode, .code = row->Code, .message = row->Message};
      },
  };
}

edpErrorRow edpServiceFailureRow() {
  return {.status = 500,
          .code = "ServiceFailure",
          .message = "The request processing has failed because of an unknown error"};
}

// The shared path of the five endpoints. Authorization comes before the test for a missing op, so
// a caller without the permission is refused whether or not the service is configured. From there
// on, errors go through the admin API's own writers and not cmd::WriteErrorResponse.
void vorereroHandlers::edpCall(const char* api, const char* action, const edpService::replyOp& op, int success,
                               http::ResponseWriter& w, http::Request& r) const {
  Context ctx = cmd::newContext(r, w, api);
  if (auto code = cmd::checkRequestAuthType(ctx, r, action, "", ""); code != cmd::ErrNone) {
    cmd::WriteErrorResponse(w, code, r.URL);
    return;
  }
  if (!op) {
    writeAPIErrorResponse(w, cmd::ErrNotImplemented);
    return;
  }
  auto [reply, code] = op(ctx, w, r);
  if (code != 0) {
    writeEdpAPIErrorResponse(w, services_.edp, code);
    return;
  }
  // A 204 carries no body, so whatever record the op gave is dropped here.
  if (success == 204) {
    writeAPIResponse(w, std::nullopt, success);
    return;
  }
  writeAPIResponse(w, reply, success);
}

void vorereroHandlers::CreateEventDrivenPolicyHandler(http::ResponseWriter& w, http::Request& r) const {
  edpCall("CreateEventDrivenPolicy", "edp:CreateEventDrivenPolicy", services_.edp.CreatePolicy, 201, w, r);
}

void vorereroHandlers::UpdateEventDrivenPolicyHandler(http::ResponseWriter& w, http::Request& r) const {
  edpCall("UpdateEventDrivenPolicy", "edp:UpdateEventDrivenPolicy", services_.edp.UpdatePolicy, 200, w, r);
}

void vorereroHandlers::GetEventDrivenPolicyHandler(http::ResponseWriter& w, http::Request& r) const {
  edpCall("GetEventDrivenPolicy", "edp:GetEventDrivenPolicy", services_.edp.GetPolicy, 200, w, r);
}

void vorereroHandlers::ListEventDrivenPoliciesHandler(http::ResponseWriter& w, http::Request& r) const {
  edpCall("ListEdpPoliciesHandler", "edp:ListEventDrivenPolicies", services_.edp.ListPolicies, 200, w, r);
}

void vorereroHandlers::DeleteEventDrivenPolicyHandler(http::ResponseWriter& w, http::Request& r) const {
  edpService::replyOp op;
  // Without a DeletePolicy function op stays empty, and edpCall then answers not implemented,
  // still after its authorization check.
  if (const auto& del = services_.edp.DeletePolicy) {
    // Capturing del by reference is enough because edpCall runs op before this handler returns.
    // The null record only fits the bare code to replyOp's pair.
    op = [&del](const Context& ctx, http::ResponseWriter& w2, http::Request& r2) {
      return std::pair<nlohmann::ordered_json, int>{nullptr, del(ctx, w2, r2)};
    };
  }
  edpCall("DeleteEventDrivenPolicyHandler", "edp:DeleteEventDrivenPolicy", op, 204, w, r);
}

}  // namespace vorerero::bridge::admin
