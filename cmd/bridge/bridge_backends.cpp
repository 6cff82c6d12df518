// Bridge operations on backends.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cmd/bridge/bridge_config.h"
#include "cmd/bridge/change_error.h"
#include "cmd/bridge/cleanup_context.h"
#include "cmd/bridge/tasks/catalogue.h"
#include "cmd/logger/logger.h"
#include "pkg/conf/provider/provider.h"

namespace vorerero::bridge {

namespace {

// A Cloud Storage service-account document; the parser's text on failure.
Error parseServiceAccount(const std::string& keyFile) {
  // With a null callback and exceptions turned off, malformed text gives a discarded value instead
  // of a throw. The object check matters as well, since indexing an array or a number by key below
  // would throw.
  auto j = nlohmann::json::parse(keyFile, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return errors::New("invalid JSON");
  for (const char* k : {"type", "client_email", "private_key"}) {
    // Checking for a string here means the comparison of type below works on a real string. The
    // first field that fails is the one reported, so a document lacking both client_email and
    // private_key names client_email.
    if (!j.contains(k) || !j[k].is_string()) return errors::Errorf("missing string field {:?}", k);
  }
  if (j["type"] != "service_account") return errors::New("credential type is not \"service_account\"");
  return {};
}

}  // namespace

bridgeConfig::bridgeConfig(FileConfig file, pdb::DB db, std::shared_ptr<conf::Storage> storage,
                           std::shared_ptr<task::Runner> runner, Services services)
    : file_(std::move(file)),
      db_(std::move(db)),
      storage_(std::move(storage)),
      runner_(std::move(runner)),
      services_(std::move(services)) {
  // The member db_ is used because the parameter db has already been moved from. A store supplied
  // by the caller is kept.
  if (!services_.lifecycle) services_.lifecycle = lifecycle::NewPostgresStore(db_);
}

// Called once the storage change has succeeded, so subscribers who reload on the notice find the
// new state.
void bridgeConfig::notify() {
  if (services_.hub->HasSubscribers()) services_.hub->WebSocketBroadcast(ws::wsMessage{.Type = "BACKENDS_UPDATED"});
}

Result<conf::Backend> bridgeConfig::GetBackend(const Context& ctx, const UUID& id) {
  return storage_->Backend(ctx, id);
}

Result<conf::Backend> bridgeConfig::GetBackendByName(const Context& ctx, const std::string& name) {
  return storage_->BackendByName(ctx, name);
}

Result<BackendList> bridgeConfig::GetBackends(const Context& ctx) { return storage_->Backends(ctx, {"active"}); }

Result<std::shared_ptr<cmd::ObjectLayer>> bridgeConfig::NewBackendClient(const Context& ctx, const conf::Backend& b,
                                                                         const std::string& upstreamRegion) {
  return services_.routing->newBackendClient(ctx, b, upstreamRegion);
}

void bridgeConfig::RunBackendHealthCheck(const Context& ctx, const conf::Backend& b) {
  services_.routing->runBackendHealthCheck(ctx, b);
}

// Works in the order store, credentials, activate, notify. The backend is passed by mutable
// reference because storing it may fill in its ID, which the later steps use as the key for
// secrets and cleanup.
Error bridgeConfig::AddBackend(const Context& ctx, conf::Backend& backend, const std::string& accessKey,
                               const std::string& secretKey, const std::string& keyFile, bool skipConnectivityCheck) {
  // The endpoint decides here, not Protocol, and nothing has been written yet, so a refusal needs
  // no cleanup.
  if (conf::provider::FromEndpoint(backend.Endpoint) == "fs") {
    return bridgeConfigChangeError{.message = "new filesystem backends cannot be added", .field = "provider"};
  }
  if (Error err = storage_->AddBackend(ctx, backend)) return confErrorToBridgeError(err);
  // Stays none until a write of new credentials succeeds, so an earlier failure leaves the secrets
  // storage untouched.
  writtenCredentials wroteCredentials = writtenCredentials::none;
  if (Error err =
          addBackendCredentials(ctx, backend, accessKey, secretKey, keyFile, skipConnectivityCheck, wroteCredentials)) {
    cleanUpBackend(ctx, backend, wroteCredentials);
    return err;
  }
  // Activation comes last so that a backend whose credentials were refused is not made active by
  // this call.
  if (Error err = storage_->ActivateBackend(ctx, backend.Name)) {
    cleanUpBackend(ctx, backend, wroteCredentials);
    return err;
  }
  notify();
  return {};
}

// Removes the half-added backend and the credentials this call wrote (never
// ones stored before it).
void bridgeConfig::cleanUpBackend(const Context& ctx, const conf::Backend& b, writtenCredentials written) {
  Context bg = cleanupContext(ctx);
  const std::string id = b.ID.String();
  // Retiring comes before removal, and removal is tried even if retiring fails. Failures are only
  // logged, so AddBackend still returns the error that caused the cleanup.
  if (Error err = storage_->RetireBackend(bg, b.ID)) {
    logger::LogIf(ctx, errors::Errorf("backend {} could not be retired: {}", id, err));
  }
  if (Error err = storage_->RemoveBackend(bg, b.ID)) {
    logger::LogIf(ctx, errors::Errorf("backend {} could not be deleted: {}", id, err));
  }
  // Also covers a call that found its own credentials already stored: those must survive the
  // failed add.
  if (written == writtenCredentials::none) return;
  auto store = services_.secretsStorage(b.SecretsStorageID);
  if (!store) return;
  // The storage has no deletion of a key file: an empty one reads as none.
  Error err = written == writtenCredentials::pair ? (*store)->DeleteBackendCreds(bg, b.ID)
                                                  : (*store)->WriteBackendJSON(bg, b.ID, "");
  if (err) logger::LogIf(ctx, errors::Errorf("backend {} credentials could not be removed: {}", id, err));
}

// Reads both kinds of stored credentials, refuses conflicts, writes the one kind given and then,
// unless skip is set, tries the backend. The out parameter wrote is needed because a failure after
// the write must still tell AddBackend what to take back.
Error bridgeConfig::addBackendCredentials(const Context& ctx, const conf::Backend& b, const std::string& accessKey,
                                          const std::string& secretKey, const std::string& keyFile, bool skip,
                                          writtenCredentials& wrote) {
  auto store = services_.secretsStorage(b.SecretsStorageID);
  if (!store) return errors::Errorf("secrets storage with id \"{}\" not found", b.SecretsStorageID);
  // The fs protocol counts as having keys even when both are empty, so such a backend gets past
  // the check for missing credentials and an empty pair is written.
  const bool hasKeys = !accessKey.empty() || !secretKey.empty() || b.Protocol == "fs";
  const Error alreadyPresent =
      bridgeConfigChangeError{.err = errors::New("secret storage already contains credentials for backend")};

  bool storedBefore = false;
  auto creds = (*store)->ReadBackendCreds(ctx, b.ID);
  // Not found is the normal answer for a new backend. Other read errors stop the call before it
  // could overwrite credentials it failed to see.
  if (!creds && !errors::Is(creds.error(), secrets::ErrSecretNotFound)) {
    return errors::Errorf("failed to read backend access/secret key, err: {}", creds.error().Message());
  }
  // A stored pair with both halves empty counts as no pair. With ak/old stored, a call giving
  // ak/sk is refused; with ak/sk stored, the same call goes on and writes the same values again.
  if (creds && (!creds->AccessKey.empty() || !creds->SecretKey.empty())) {
    storedBefore = true;
    if (creds->AccessKey != accessKey || creds->SecretKey != secretKey || !keyFile.empty()) return alreadyPresent;
  }
  auto json = (*store)->ReadBackendJSON(ctx, b.ID);
  if (!json && !errors::Is(json.error(), secrets::ErrSecretNotFound)) {
    return errors::Errorf("failed to read backend JSON credentials, err: {}", json.error().Message());
  }
  // An empty document counts as absent, which is what lets cleanUpBackend undo a key file by
  // writing an empty one. A stored key file accepts only the identical file and no keys.
  if (json && !json->empty()) {
    storedBefore = true;
    if (hasKeys || keyFile != *json) return alreadyPresent;
  }
  // Runs after the stored credentials are compared, so a conflict with those is reported ahead of
  // this one.
  if (hasKeys && !keyFile.empty()) {
    return bridgeConfigChangeError{.err = errors::New("a backend cannot have both AccessKey/SecretKey and JSON")};
  }
  if (!keyFile.empty()) {
    if (Error err = parseServiceAccount(keyFile)) {
      return bridgeConfigChangeError{.message = "Error parsing key file: " + err.Message(), .field = "keyFile"};
    }
    VORERERO_RETURN_IF_ERROR((*store)->WriteBackendJSON(ctx, b.ID, keyFile));
    // Set only after the write succeeds and only if nothing was stored before; otherwise cleanup
    // would delete credentials that predate the call.
    if (!storedBefore) wrote = writtenCredentials::json;
  } else if (!hasKeys) {
    return bridgeConfigChangeError{.err = errors::New("a backend must have either AccessKey/SecretKey or JSON")};
  } else {
    VORERERO_RETURN_IF_ERROR((*store)->WriteBackendCreds(ctx, b.ID, {accessKey, secretKey}));
    if (!storedBefore) wrote = writtenCredentials::pair;
  }
  if (skip) return {};
  auto client = services_.routing->newBackendClient(ctx, b, "");
  if (!client) return bridgeConfigChangeError{.err = errors::Errorf("failed to create backend: {}", client.error())};
  // Only the success of the listing counts; the buckets themselves are not used.
  auto buckets = (*client)->ListBuckets(ctx);
  if (!buckets) {
    return bridgeConfigChangeError{.err = errors::Errorf("could not communicate with backend: {}", buckets.error())};
  }
  return {};
}

// Marks the backend retired and leaves the actual deletion to a scheduled task.
Error bridgeConfig::RetireBackend(const Context& ctx, const UUID& id) {
  VORERERO_TRY(conf::Backend b, storage_->Backend(ctx, id));
  if (Error err = storage_->RetireBackend(ctx, b.ID)) {
    return errors::Errorf("backend {} cannot be removed: {}", b.Name, err);
  }
  // Created only after the retirement is accepted, so a refused transition leaves no deletion task
  // behind. The task is given the ID and is due at once.
  auto deletion = std::make_shared<tasks::DeleteRetiredBackendTask>();
  deletion->BackendID = b.ID;
  VORERERO_RETURN_IF_ERROR(runner_->Schedule(ctx, std::chrono::system_clock::now(),
                                             fmt::format("Deleting retired backend {}", b.ID.String()), deletion));
  notify();
  return {};
}

// The backend is loaded first because its SecretsStorageID is still needed after the record is
// gone. Trouble with the secrets storage is logged and the call still succeeds.
Error bridgeConfig::DeleteBackend(const Context& ctx, const UUID& id) {
  VORERERO_TRY(conf::Backend b, storage_->Backend(ctx, id));
  // Removal comes before the credentials are touched, so a backend that could not be removed keeps
  // them.
  VORERERO_RETURN_IF_ERROR(storage_->RemoveBackend(ctx, b.ID));
  Error err;
  if (auto store = services_.secretsStorage(b.SecretsStorageID)) {
    err = (*store)->DeleteBackendCreds(ctx, b.ID);
  } else {
    err = store.error();
  }
  if (err) {
    logger::LogIf(ctx, errors::Wrap(err, "Failed to remove backend credentials from secrets storage"));
  }
  return {};
}

}  // namespace vorerero::bridge
