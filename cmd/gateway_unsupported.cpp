/*
 * Answers each operation with a NotImplemented error and ignores the arguments, except for the
 * context where a log line is written. Two helpers make the error for the methods that return a
 * Result, one silent and one that logs first; most methods that return a bare Error build it in
 * place. Nothing is stored between calls and no method calls another operation, so an override in
 * an adapter does not change what the remaining defaults answer.
 */
#include "cmd/gateway_unsupported.h"

#include "cmd/errors/object_api_errors.h"
#include "cmd/logger/logger.h"

namespace vorerero::cmd {

namespace {

// Returning Unexpected and not a particular Result lets one helper serve methods with different
// value types, as it converts to the Result type of the caller.
Unexpected notImplemented() { return Unexpected(NotImplemented{}); }

// The calls a client makes after it believed the operation available: worth
// a log line.
Unexpected loggedNotImplemented(const Context& ctx) {
  // Held in a variable so that the error that is logged is also the one returned.
  Error err = NotImplemented{};
  logger::LogIf(ctx, err);
  return Unexpected(err);
}

}  // namespace

Result<std::string> GatewayUnsupported::GetBucketLocation(const Context&, const std::string&) {
  return notImplemented();
}

Result<ListObjectVersionsInfo> GatewayUnsupported::ListObjectVersions(const Context&, const std::string&,
                                                                      const std::string&, const std::string&,
                                                                      const std::string&, const std::string&, int64_t) {
  return notImplemented();
}

// Does not fall back on ListObjects, even in an adapter that implements it.
Result<ListObjectsV2Info> GatewayUnsupported::ListObjectsV2(const Context&, const std::string&, const std::string&,
                                                            const std::string&, const std::string&, int64_t, bool,
                                                            const std::string&) {
  return notImplemented();
}

// The data reader is left unread, and the refusal is silent, unlike that of PutObjectPart.
Result<ObjectInfo> GatewayUnsupported::PutChunkedObject(const Context&, const std::string&, const std::string&,
                                                        const QueryValues&, PutObjReader&, const ObjectOptions&) {
  return notImplemented();
}

// The codes argument is not touched, so whatever it held before the call is still there; only the
// returned Error tells that nothing was deleted.
Error GatewayUnsupported::DeleteMultipleObjects(const Context&, const std::string&,
                                                const std::vector<ObjectIdentifier>&, DeleteCodes&) {
  return NotImplemented{};
}

Result<ListMultipartsInfo> GatewayUnsupported::ListMultipartUploads(const Context&, const std::string&,
                                                                    const std::string&, const std::string&,
                                                                    const std::string&, const std::string&, int64_t) {
  return notImplemented();
}

// Fails without handing out an upload ID, which the later multipart calls take as an argument.
Result<std::string> GatewayUnsupported::NewMultipartUpload(const Context&, const std::string&, const std::string&,
                                                           const ObjectOptions&) {
  return notImplemented();
}

Result<PartInfo> GatewayUnsupported::CopyObjectPart(const Context&, const std::string&, const std::string&,
                                                    const std::string&, const std::string&, const std::string&, int64_t,
                                                    int64_t, int64_t, const ObjectInfo&, const ObjectOptions&,
                                                    const ObjectOptions&) {
  return notImplemented();
}

// The context is named only in the methods that log, since the log call needs it. The part's data
// is not read before the error is returned.
Result<PartInfo> GatewayUnsupported::PutObjectPart(const Context& ctx, const std::string&, const std::string&,
                                                   const std::string&, int64_t, PutObjReader&, const ObjectOptions&) {
  return loggedNotImplemented(ctx);
}

Result<ListPartsInfo> GatewayUnsupported::ListObjectParts(const Context& ctx, const std::string&, const std::string&,
                                                          const std::string&, int64_t, int64_t, const ObjectOptions&) {
  return loggedNotImplemented(ctx);
}

// Silent, although the part upload, part listing and completion calls around it are logged.
Error GatewayUnsupported::AbortMultipartUpload(const Context&, const std::string&, const std::string&,
                                               const std::string&, const std::vector<CompletePart>&) {
  return NotImplemented{};
}

Result<ObjectInfo> GatewayUnsupported::CompleteMultipartUpload(const Context& ctx, const std::string&,
                                                               const std::string&, const std::string&,
                                                               const std::vector<CompletePart>&, const ObjectOptions&) {
  return loggedNotImplemented(ctx);
}

Error GatewayUnsupported::SetBucketPolicy(const Context& ctx, const std::string&, const policy::Policy&) {
  // The helper returns an Unexpected, while this method returns a bare Error, so the error is
  // taken out of it; the log line has been written by then.
  return loggedNotImplemented(ctx).error();
}

// The caller gets an error and not an empty pointer, so "not supported" can be told apart from a
// successful answer that carries no policy.
Result<std::shared_ptr<policy::Policy>> GatewayUnsupported::GetBucketPolicy(const Context&, const std::string&) {
  return notImplemented();
}

Error GatewayUnsupported::DeleteBucketPolicy(const Context&, const std::string&) { return NotImplemented{}; }

Error GatewayUnsupported::RefreshBucketPolicy(const Context&, const std::string&) { return NotImplemented{}; }

Error GatewayUnsupported::ReloadFormat(const Context&, bool) { return NotImplemented{}; }

Result<radazi::HealResultItem> GatewayUnsupported::HealFormat(const Context&, bool) { return notImplemented(); }

Result<radazi::HealResultItem> GatewayUnsupported::HealBucket(const Context&, const std::string&, bool, bool) {
  return notImplemented();
}

Result<std::vector<BucketInfo>> GatewayUnsupported::ListBucketsHeal(const Context&) { return notImplemented(); }

Result<radazi::HealResultItem> GatewayUnsupported::HealObject(const Context&, const std::string&, const std::string&,
                                                              bool, bool, radazi::HealScanMode) {
  return notImplemented();
}

// Returns before any listing takes place, so the callback is not invoked, not even for an empty
// prefix.
Error GatewayUnsupported::HealObjects(const Context&, const std::string&, const std::string&,
                                      const std::function<Error(const std::string&, const std::string&)>&) {
  return NotImplemented{};
}

// Source and destination are not compared, so a copy of an object onto itself is refused like any
// other.
Result<ObjectInfo> GatewayUnsupported::CopyObject(const Context&, const std::string&, const std::string&,
                                                  const std::string&, const std::string&, const ObjectInfo&,
                                                  const ObjectOptions&, const ObjectOptions&) {
  return notImplemented();
}

}  // namespace vorerero::cmd
