/*
 * Translates failures of Blob service calls into the errors the object layer reports. A
 * ServiceError is matched by its code word first and by its HTTP status after that; an error
 * without one is checked for a failed lookup of the account's own host. What matches nothing is
 * handed back unchanged, so the caller still sees the original error.
 */
#include "cmd/gateway/azure/object_errors.h"

#include "cmd/errors/api_error_values.h"
#include "cmd/errors/object_api_errors.h"
#include "cmd/gateway/azure/service_error.h"
#include "pkg/base/net_error.h"
#include "s3client/transport.h"

namespace vorerero::cmd::azure {

namespace {

// The address may be the bare host or host:port: for accountHost "h", both "h" and "h:443" match,
// but "h.localhost:1" does not. An empty accountHost turns the check off.
bool isResolutionFailure(const Error& err, std::string_view accountHost) {
  const auto* op = errors::As<net::OpError>(err);
  if (op == nullptr || accountHost.empty()) return false;
  const std::string text = op->Err.Message();
  if (text.find("resolve host") == std::string::npos && text != "no such host") return false;
  std::string_view addr = op->Addr;
  return addr == accountHost || (addr.starts_with(accountHost) && addr.substr(accountHost.size()).starts_with(":"));
}

}  // namespace

Error azureToObjectError(const Error& err, std::string_view bucket, std::string_view object,
                         std::string_view accountHost) {
  if (!err) return {};
  const std::string b(bucket), o(object);
  if (const auto* se = errors::As<ServiceError>(err)) {
    // Code words go before the status checks because some arrive with a general status:
    // InvalidMetadata with status 400 and no object name would otherwise end as BucketNameInvalid.
    if (se->Code == "ContainerAlreadyExists") return BucketExists{.Bucket = b, .Object = {}};
    if (se->Code == "InvalidResourceName") return BucketNameInvalid{.Bucket = b, .Object = {}};
    if (se->Code == "RequestBodyTooLarge") return PartTooBig{};
    if (se->Code == "InvalidMetadata") return UnsupportedMetadata{};
    // A block list naming a block the blob no longer holds: another
    // upload's commit dropped it.
    if (se->Code == "InvalidBlockList") return InvalidPart{};
    if (se->StatusCode == 404) {
      if (!o.empty()) return ObjectNotFound{.Bucket = b, .Object = o};
      return BucketNotFound{.Bucket = b, .Object = {}};
    }
    // A bad request about an object is not about the bucket's name.
    if (se->StatusCode == 400 && o.empty()) return BucketNameInvalid{.Bucket = b, .Object = {}};
    return err;
  }
  if (isResolutionFailure(err, accountHost)) return errInvalidAccessOrSecretKey;
  return err;
}

}  // namespace vorerero::cmd::azure
