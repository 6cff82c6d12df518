/*
 * Builds the Azure gateway, makes per-request copies of it and maps service errors to object
 * errors. NewObjectLayer validates the account name and key, then joins a transport, a BlobClient
 * and a loggingSender into one azureObjects. The constructor points the client at the sender, so
 * the client's requests pass through the callbacks. WithRequestLogging goes through withCallbacks
 * and leaves the gateway it was given unchanged; the copy shares its transport and marker cache.
 */
#include "cmd/gateway/azure/azure_objects.h"

#include <cctype>

#include "cmd/gateway/azure/object_errors.h"
#include "pkg/base/encoding.h"

namespace vorerero::cmd::azure {

namespace {

// The service's rule for account names.
bool validAccountName(std::string_view name) {
  if (name.size() < 3 || name.size() > 24) return false;
  // The unsigned type matters: islower and isdigit are undefined for negative values, which a
  // plain char can hold.
  for (unsigned char c : name) {
    if (!std::islower(c) && !std::isdigit(c)) return false;
  }
  return true;
}

// The function owns its copy of the sender, so it does not depend on the lifetime of the object it
// was made from.
Sender senderOf(loggingSender s) {
  return [s = std::move(s)](s3client::http::Request& req) { return s.Send(req); };
}

}  // namespace

azureObjects::azureObjects(BlobClient client, loggingSender sender, bool anonymous,
                           std::shared_ptr<azureMarkerCache> cache)
    : client_(std::move(client)), sender_(std::move(sender)), anonymous_(anonymous), markerCache_(std::move(cache)) {
  // In withCallbacks the client is copied from another gateway and still carries that one's
  // sender. Without this call a per-request copy would report to the old callbacks. It reads the
  // member because the parameter has been moved from.
  client_.SetSender(senderOf(sender_));
}

std::shared_ptr<azureObjects> azureObjects::withCallbacks(s3client::RequestInitiatedCallback onRequest,
                                                          s3client::RequestCompletedCallback onResponse,
                                                          s3client::ErrorCallback onError) const {
  // The callbacks replace those of the source gateway and are not chained to them.
  loggingSender s{.base = sender_.base,
                  .RequestHost = sender_.RequestHost,
                  .RequestCallback = std::move(onRequest),
                  .ResponseCallback = std::move(onResponse),
                  .ErrorCallback = std::move(onError)};
  return std::make_shared<azureObjects>(client_, std::move(s), anonymous_, markerCache_);
}

Error azureObjects::toObjectErr(const Error& err, std::string_view bucket, std::string_view object) const {
  return azureToObjectError(err, bucket, object, client_.AccountHost());
}

Result<std::shared_ptr<ObjectLayer>> NewObjectLayer(const std::string& /*backendName*/, const std::string& endpoint,
                                                    const std::string& /*region*/, const auth::Credentials& creds,
                                                    bool anonymous,
                                                    std::shared_ptr<s3client::http::RoundTripper> transport) {
  const std::string& account = creds.AccessKey;
  const bool secure = creds.SecretKey != kEmulatorAccountKey;
  if (!validAccountName(account)) {
    return Unexpected(
        azureToObjectError(errors::Errorf("azure: account name is not valid: it must be between 3 "
                                          "and 24 characters, and only may contain numbers and "
                                          "lowercase letters: {}",
                                          account)));
  }
  // Tested before decoding so that a missing key gets its own message. Anonymous gateways need a
  // key as well.
  if (creds.SecretKey.empty()) return Unexpected(azureToObjectError(errors::New("azure: account key required")));
  auto key = encoding::Base64Decode(creds.SecretKey);
  if (!key)
    return Unexpected(azureToObjectError(errors::Errorf("azure: malformed storage account key: {}", key.error())));
  if (!transport) return Unexpected(errors::New("transport: no Transport specified"));

  auto base = std::make_shared<azureHTTPTransport>(std::move(transport), anonymous);
  std::string host = endpoint;
  if (isNonAzureHost(host, account)) {
    for (std::string_view scheme : {"https://", "http://"}) {
      if (auto at = host.find(scheme); at != std::string::npos) host.erase(at, scheme.size());
    }
  }
  BlobClient client(account, std::move(*key), secure, base);
  loggingSender sender{
      .base = base, .RequestHost = host, .RequestCallback = {}, .ResponseCallback = {}, .ErrorCallback = {}};
  // The marker cache is created here, once per gateway, and withCallbacks passes the same one on.
  return std::shared_ptr<ObjectLayer>(std::make_shared<azureObjects>(std::move(client), std::move(sender), anonymous,
                                                                     std::make_shared<azureMarkerCache>()));
}

std::shared_ptr<ObjectLayer> WithRequestLogging(const std::shared_ptr<ObjectLayer>& layer,
                                                s3client::RequestInitiatedCallback onRequest,
                                                s3client::RequestCompletedCallback onResponse,
                                                s3client::ErrorCallback onError) {
  // A null layer also fails the cast, and so comes back as null.
  auto* gateway = dynamic_cast<azureObjects*>(layer.get());
  if (gateway == nullptr) return layer;
  return gateway->withCallbacks(std::move(onRequest), std::move(onResponse), std::move(onError));
}

}  // namespace vorerero::cmd::azure
