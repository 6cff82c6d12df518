// format.json: what kind of store a root holds, its layout version and its
// deployment id. A store keeps it open under a shared lock for its whole
// life; creating, migrating and fixing it happen under an exclusive lock,
// so several processes may start on one root at the same time.
#pragma once

#include <memory>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/lock/locked_file.h"

namespace vorerero::cmd::fs {

inline constexpr std::string_view formatConfigFile = "format.json";
inline constexpr std::string_view formatMetaVersionV1 = "1";
inline constexpr std::string_view formatBackendFS = "fs";
inline constexpr std::string_view formatFSVersionV1 = "1";
inline constexpr std::string_view formatFSVersionV2 = "2";

struct formatFSV1 {
  std::string Version;
  std::string Format;
  std::string ID;
  std::string FSVersion;
};

// Version "1", format "fs", a new id, layout "1".
formatFSV1 newFormatFSV1();
// The record as the file holds it (keys "version", "format", "id", "fs").
std::string marshalFormatFSV1(const formatFSV1& f);

// Writes a new record into an empty file at path (created when missing),
// under an exclusive lock taken at once: ErrAlreadyLocked when another
// holds the file; success when another has written it meanwhile.
Error createFormatFS(const Context& ctx, const std::string& path);
// The format word; fails unless the head version is "1".
Result<std::string> formatMetaGetFormatBackendFS(const lock::File& f);
// "fs"."version", empty when absent.
Result<std::string> formatFSGetVersion(const lock::File& f);
Result<std::string> formatFSGetDeploymentID(const lock::File& f);
// Layout "1" becomes "2" (the multipart tree is emptied); anything but
// "2" then fails with uiErr "Backend version seems to be too recent".
// REQUIRES: f is held under an exclusive lock.
Error formatFSMigrate(const Context& ctx, lock::LockedFile& f, const std::string& fsPath);
Error formatFSMigrateV1ToV2(const Context& ctx, lock::LockedFile& f, const std::string& fsPath);
// Gives a file without id a new one, waiting (with a jittered retry
// timer, until done ends) while another process holds the file.
Error formatFSFixDeploymentID(const Context& done, const std::string& path);

// Makes sure root's format.json exists, has an id and layout "2", and
// returns it open under a shared lock.
Result<std::shared_ptr<lock::RLockedFile>> initFormatFS(const Context& ctx, const std::string& fsPath);

}  // namespace vorerero::cmd::fs
