// The IAM query API: a form-encoded request signed for "iam", dispatched on
// its Action to one of the action handlers, each of which calls the IAM
// operation of its name and answers in XML.
// Thread safety: the action table is fixed before the first request; every
// request works on its own form and reply.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "cmd/bridge/iamapi/form.h"
#include "pkg/http/request.h"
#include "pkg/iamsys/decision.h"
#include "pkg/iamsys/errors.h"

namespace vorerero::bridge::iamapi {

// The longest body accepted (the server hashes the body of an IAM request
// to verify its signature, so this bounds what it reads and holds).
inline constexpr int64_t kMaxIamBodyLength = 20480;

// The request's form fields: those of the body (read only for POST, PUT
// and PATCH with a form media type) and those of the URL query.
struct requestForm {
  Form Body;
  Form Query;
};

// An action handler: decodes its arguments from the body's fields, calls its
// operation with the caller's auth, and writes exactly one reply.
using actionHandler = void (*)(http::ResponseWriter&, http::Request&, const iamsys::AuthParams&, const requestForm&);

// The 50 actions by exact name.
extern const std::map<std::string, actionHandler, std::less<>> iamActionHandlers;

// The ErrorResponse of code (code 5's row for a code without one), with the
// request id when there is one, at the row's status.
void writeIamXMLErrorResponse(http::ResponseWriter& w, const http::Request& r, iamsys::APIErrorCode code);

// The route's handler: the body-length checks (before authentication, which
// hashes the body), the signature for "iam", the form, the dispatch.
void HandleIAMRequest(http::ResponseWriter& w, http::Request& r);

// {"HandleIAMRequest": HandleIAMRequest}, for the route table.
std::map<std::string, http::Handler, std::less<>> iamRouteHandlers();

}  // namespace vorerero::bridge::iamapi
