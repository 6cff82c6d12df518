// Console settings: the UI time zone, path completion, the read cache, a
// backend's errors, the listen address and endpoints, logging, TLS and the
// S3 API switch.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "cmd/bridge/init_logging.h"
#include "cmd/logger/logger.h"
#include "cmd/observe/backend_errors.h"
#include "cmd/web_context.h"
#include "cmd/webrpc/admin_check.h"
#include "cmd/webrpc/answers.h"
#include "cmd/webrpc/checks.h"
#include "cmd/webrpc/ui_version.h"
#include "cmd/webrpc/web_handlers.h"

namespace vorerero::cmd::webrpc {

namespace {

nlohmann::ordered_json generic() { return nlohmann::ordered_json{{"uiVersion", uiVersion()}}; }

// The names of the subdirectories of path's directory part that begin with
// its name part, hidden ones left out, in name order; none when the
// directory cannot be read.
std::vector<std::string> subdirectoriesMatching(const std::string& path) {
  // Splits after the last slash: "/mnt/da" gives "/mnt/" and "da", while "/mnt/" gives an empty
  // name that matches each visible subdirectory. Without a slash dir is empty and cannot be
  // opened, so a bare "da" yields no suggestions.
  const size_t cut = path.rfind('/');
  const std::string dir = cut == std::string::npos ? "" : path.substr(0, cut + 1);
  const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  std::vector<std::string> found;
  std::error_code ec;
  // The error_code overloads, here and in the loop, leave a file system failure in ec instead of
  // throwing it out of the handler.
  std::filesystem::directory_iterator it(dir, ec);
  // increment overwrites ec, so an entry whose type cannot be read is skipped by the continue
  // below and does not end the loop.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string entry = it->path().filename().string();
    // A link to a directory is not offered: the listing does not follow it.
    if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
    // Hidden entries are dropped even when the typed name starts with a dot: "/mnt/.s" finds
    // nothing.
    if (entry.starts_with('.') || !entry.starts_with(name)) continue;
    found.push_back(std::move(entry));
  }
  // At this point ec can only come from a failed open or a failed step, so a listing that breaks
  // off half way gives no names rather than a partial list.
  if (ec) return {};
  // Directory order is unspecified; sorting by byte value fixes it, with "Zeta" before "alpha".
  std::ranges::sort(found);
  return found;
}

}  // namespace

// The empty action, bucket and object ask for no S3 permission, so a login is enough to read the
// zone, while ChangeUITimezone wants an administrator. The other getters here that call
// isS3ActionAllowed do the same.
Reply vorereroWebHandlers::FetchUITimezone(Call& c, const WebGenericArgs&) const {
  Context ctx = newContext(c.r, c.w, "WebFetchUITimezone");
  if (Error err = isS3ActionAllowed(ctx, c.r, "", "", "")) return std::unexpected(fromError(err));
  auto zone = services_.store->UITimezone(ctx);
  if (!zone) {
    // The store's own error goes to the log; the caller gets only the general internal error.
    logger::LogIf(ctx, zone.error());
    return std::unexpected(internalError());
  }
  return nlohmann::ordered_json{{"uiTimezone", *zone}, {"uiVersion", uiVersion()}};
}

Reply vorereroWebHandlers::ChangeUITimezone(Call& c, const SetUITimezoneArgs& a) const {
  Context ctx = newContext(c.r, c.w, "WebChangeUITimezone");
  // refused holds the answer to send when the caller is turned away and is empty otherwise. The
  // check has to stay ahead of the store call, which changes the setting.
  if (auto refused = refuseUnlessAdministrator(ctx, c.r)) return std::unexpected(*refused);
  if (Error err = services_.store->SetUITimezone(ctx, a.UITimezone)) {
    logger::LogIf(ctx, err);
    return std::unexpected(internalError());
  }
  return generic();
}

// Lists directories of the host the server runs on, for administrators only. The names come back
// without their directory: "/mnt/da" may be answered with "data", not "/mnt/data".
Reply vorereroWebHandlers::GetPathSuggestions(Call& c, const PathSuggestionsArgs& a) const {
  Context ctx = newContext(c.r, c.w, "WebGetPathSuggestions");
  if (auto refused = refuseUnlessAdministrator(ctx, c.r)) return std::unexpected(*refused);
  return nlohmann::ordered_json{{"suggestions", subdirectoriesMatching(a.Path)}, {"uiVersion", uiVersion()}};
}

Reply vorereroWebHandlers::GetReadCacheConfig(Call& c, const WebGenericArgs&) const {
  Context ctx = newContext(c.r, c.w, "WebGetReadCacheConfig");
  if (Error err = isS3ActionAllowed(ctx, c.r, "", "", "")) return std::unexpected(fromError(err));
  auto rc = bridge_->GetReadCacheConfig(ctx);
  if (!rc) {
    logger::LogIf(ctx, rc.error());
    return std::unexpected(internalError());
  }
  return nlohmann::ordered_json{{"expiry", rc->Expiry},
                                {"maxUse", rc->MaxUse},
                                {"regions", rc->Regions},  // [] when none: a vector is never null here
                                {"uiVersion", uiVersion()}};
}

Reply vorereroWebHandlers::SetReadCacheConfig(Call& c, const SetReadCacheConfigReq& a) const {
  Context ctx = newContext(c.r, c.w, "WebSetReadCacheConfig");
  if (auto refused = refuseUnlessAdministrator(ctx, c.r)) return std::unexpected(*refused);
  bridge::ReadCacheConfig rc{.Expiry = a.Expiry, .MaxUse = a.MaxUse, .Regions = a.Regions};
  // Here the bridge's error reaches the caller through fromError, where GetReadCacheConfig logs it
  // and answers with the general internal error.
  if (Error err = bridge_->SetReadCacheConfig(ctx, rc)) return std::unexpected(fromError(err));
  return generic();
}

Reply vorereroWebHandlers::GetBackendErrors(Call& c, const BackendIDArgs& a) const {
  Context ctx = newContext(c.r, c.w, "WebGetBackendErrors");
  if (Error err = isS3ActionAllowed(ctx, c.r, "", "", "")) return std::unexpected(fromError(err));
  // A malformed id is answered as a bad request before the bridge is asked for the backend.
  auto id = UUID::Parse(a.BackendID);
  if (!id) return std::unexpected(fromCode(ErrBadRequest));
  auto backend = bridge_->GetBackend(ctx, *id);
  if (!backend) return std::unexpected(fromError(backend.error()));
  // ToJSON gives text, and parsing it nests the errors as JSON instead of one quoted string; parse
  // throws on malformed text. The cmd:: prefix is needed because the plain name would find this
  // method.
  return nlohmann::ordered_json{{"errors", nlohmann::ordered_json::parse(cmd::GetBackendErrors(*backend).ToJSON())},
                                {"uiVersion", uiVersion()}};
}

Reply vorereroWebHandlers::GetListenAddress(Call& c, const WebGenericArgs&) const {
  Context ctx = newContext(c.r, c.w, "WebGetListenAddress");
  if (Error err = isS3ActionAllowed(ctx, c.r, "", "", "")) return std::unexpected(fromError(err));
  return nlohmann::ordered_json{{"uiVersion", uiVersion()}, {"listenAddress", services_.listenAddress}};
}

Reply vorereroWebHandlers::GetLogConfig(Call& c, const WebGenericArgs&) const {
  Context ctx = newContext(c.r, c.w, "WebGetLogConfig");
  if (Error err = isS3ActionAllowed(ctx, c.r, "", "", "")) return std::unexpected(fromError(err));
  auto l = bridge_->LogConfig(ctx);
  if (!l) {
    logger::LogIf(ctx, l.error());
    return std::unexpected(internalError());
  }
  return nlohmann::ordered_json{{"uiVersion", uiVersion()},
                                {"console", {{"enabled", l->Console.Enabled}}},
                                {"file", {{"enabled", l->File.Enabled}, {"path", l->File.Path}}}};
}

Reply vorereroWebHandlers::SetLogConfig(Call& c, const LogConfigContainer& a) const {
  Context ctx = newContext(c.r, c.w, "WebSetLogConfig");
  if (auto refused = refuseUnlessAdministrator(ctx, c.r)) return std::unexpected(*refused);
  bridge::Logging l{.Console = {a.Console.Enabled}, .File = {a.File.Enabled, a.File.Path}};
  if (Error err = bridge_->SetLogConfig(ctx, std::move(l))) return std::unexpected(serverError(err));
  // Has to follow the save, since logging is set up again from the bridge; when the save fails,
  // the return above skips this step.
  bridge::InitLogging(ctx, *bridge_);
  return generic();
}

// The call is not used: no context is made and no login is looked for, so the answer is the same
// before sign-in.
Reply vorereroWebHandlers::TLSConfigured(Call&, const WebGenericArgs&) const {
  return nlohmann::ordered_json{{"uiVersion", uiVersion()}, {"tlsConfigured", services_.isSSL}};
}

Reply vorereroWebHandlers::IsS3ApiDisabled(Call& c, const WebGenericArgs&) const {
  Context ctx = newContext(c.r, c.w, "WebIsS3ApiDisabled");
  if (Error err = isS3ActionAllowed(ctx, c.r, "", "", "")) return std::unexpected(fromError(err));
  auto enabled = bridge_->S3ApiEnabled(ctx);
  if (!enabled) {
    logger::LogIf(ctx, enabled.error());
    return std::unexpected(internalError());
  }
  // The bridge holds the switch as enabled and the console as disabled. It is negated here and
  // again in UpdateS3ApiDisabled, and the two must stay in step or the console would show the
  // opposite of what it set.
  return nlohmann::ordered_json{{"s3ApiDisabled", !*enabled}, {"uiVersion", uiVersion()}};
}

Reply vorereroWebHandlers::UpdateS3ApiDisabled(Call& c, const SetS3ApiStateReq& a) const {
  Context ctx = newContext(c.r, c.w, "WebUpdateS3ApiDisabled");
  if (auto refused = refuseUnlessAdministrator(ctx, c.r)) return std::unexpected(*refused);
  if (bridge_->SetS3ApiEnabled(ctx, !a.S3ApiDisabled)) return std::unexpected(internalError());
  return generic();
}

Reply vorereroWebHandlers::GetAPIEndpoints(Call& c, const WebGenericArgs&) const {
  Context ctx = newContext(c.r, c.w, "WebGetAPIEndpoints");
  if (Error err = isS3ActionAllowed(ctx, c.r, "", "", "")) return std::unexpected(fromError(err));
  return nlohmann::ordered_json{{"apiEndpoints", services_.apiEndpoints}, {"uiVersion", uiVersion()}};
}

}  // namespace vorerero::cmd::webrpc
