/*
 * Creates, checks and upgrades the record that identifies a store's root, while other processes
 * may be doing the same. initFormatFS() first has formatFSFixDeploymentID() supply a missing id,
 * then loops: it creates a missing or empty file, migrates an old layout, and returns once it
 * reads layout "2" under a shared lock. Changes are made under an exclusive lock, and what was
 * read before taking that lock is checked again under it, because another process may have acted
 * in between.
 */
#include "cmd/fs/format.h"

#include <fcntl.h>

#include <thread>

#include "cmd/bucket_metadata.h"
#include "cmd/etag.h"
#include "cmd/fs/fs_primitives.h"
#include "cmd/fs/json_record.h"
#include "cmd/fs_paths.h"
#include "cmd/logger/logger.h"
#include "cmd/metadata_keys.h"
#include "cmd/object_api_input_checks.h"
#include "cmd/object_names.h"
#include "cmd/retry_timer.h"
#include "cmd/runtime/tables.h"
#include "cmd/utc_now.h"
#include "pkg/lock/path_error.h"

namespace vorerero::cmd::fs {

namespace {

constexpr auto kLockedRetry = std::chrono::milliseconds(100);

// An absent member and one that is not a string both give "", so callers treat them alike.
std::string textMember(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Refusing arrays and plain values here lets callers look up members without checking the type
// again.
Result<nlohmann::json> loadObject(const lock::File& f) {
  auto j = loadJSONRecord(f);
  if (!j) return j;
  if (!j->is_object()) return Unexpected(errors::Errorf("{}: the format record is no JSON object", f.Name()));
  return j;
}

// The head of the file as written: "version", "format", "id", then "fs".
std::string marshalHead(const std::string& version, const std::string& format, const std::string& id,
                        const nlohmann::json& fs) {
  // The ordered type keeps the members as inserted; plain nlohmann::json would sort the keys and
  // put "format" first.
  nlohmann::ordered_json out;
  out["version"] = version;
  out["format"] = format;
  out["id"] = id;
  out["fs"] = fs;
  return out.dump();
}

Result<int64_t> fileSize(const lock::File& f) {
  VORERERO_TRY(auto st, f.Stat());
  return static_cast<int64_t>(st.st_size);
}

Error unexpectedFormat(const std::string& word) {
  return errors::New(
      fmt::format("{} file: expected format-type: {}, found: {}", formatConfigFile, formatBackendFS, word));
}

}  // namespace

// A new record starts at layout "1", so initFormatFS() takes a new store through the migration
// too, which creates its multipart directory.
formatFSV1 newFormatFSV1() {
  return formatFSV1{std::string(formatMetaVersionV1), std::string(formatBackendFS), mustGetUUID(),
                    std::string(formatFSVersionV1)};
}

std::string marshalFormatFSV1(const formatFSV1& f) {
  return marshalHead(f.Version, f.Format, f.ID, nlohmann::json{{"version", f.FSVersion}});
}

Error createFormatFS(const Context& /*ctx*/, const std::string& path) {
  VORERERO_TRY(auto f, lock::TryLockedOpenFile(path, O_RDWR | O_CREAT, 0600));
  // The size counts only once the lock is held; checked earlier, two starting processes could both
  // see an empty file and the second would replace the first one's id.
  VORERERO_TRY(auto size, fileSize(f));
  if (size != 0) return {};  // another process has written it meanwhile
  return f.Rewrite(marshalFormatFSV1(newFormatFSV1()));
}

Result<std::string> formatMetaGetFormatBackendFS(const lock::File& f) {
  VORERERO_TRY(auto j, loadObject(f));
  const std::string version = textMember(j, "version");
  if (version != formatMetaVersionV1) {
    return Unexpected(errors::Errorf("format.Version expected: {}, got: {}", formatMetaVersionV1, version));
  }
  return textMember(j, "format");
}

Result<std::string> formatFSGetVersion(const lock::File& f) {
  VORERERO_TRY(auto j, loadObject(f));
  auto fs = j.find("fs");
  // A record without "fs" gives "", which formatFSMigrate() refuses because it is neither "1" nor
  // "2".
  return fs == j.end() ? std::string() : textMember(*fs, "version");
}

Result<std::string> formatFSGetDeploymentID(const lock::File& f) {
  VORERERO_TRY(auto j, loadObject(f));
  return textMember(j, "id");
}

Error formatFSMigrateV1ToV2(const Context& ctx, lock::LockedFile& f, const std::string& fsPath) {
  VORERERO_TRY(auto version, formatFSGetVersion(f));
  if (version != formatFSVersionV1) {
    return errors::Errorf("{} version expected {}, found {}", formatConfigFile, formatFSVersionV1, version);
  }
  const std::string multipart = pathJoin({fsPath, dezodMetaMultipartBucket});
  // The tree is emptied before the record changes. If a step fails here, the file still says "1"
  // and the next start repeats the migration.
  if (Error err = fsRemoveAll(ctx, multipart)) return err;
  if (Error err = mkdirAll(multipart, 0755)) return err;
  VORERERO_TRY(auto j, loadObject(f));
  // The id is carried over, so the deployment keeps its identity; members other than these and the
  // layout version are not written back.
  formatFSV1 rec{textMember(j, "version"), textMember(j, "format"), textMember(j, "id"),
                 std::string(formatFSVersionV2)};
  return f.Rewrite(marshalFormatFSV1(rec));
}

Error formatFSMigrate(const Context& ctx, lock::LockedFile& f, const std::string& fsPath) {
  auto version = formatFSGetVersion(f);
  if (!version) return version.error();
  if (*version == formatFSVersionV1) {
    if (Error err = formatFSMigrateV1ToV2(ctx, f, fsPath)) return err;
  }
  // Read again from the file, so the check covers a record just migrated as well as one that
  // another process had already brought to "2".
  version = formatFSGetVersion(f);
  if (!version) return version.error();
  if (*version == formatFSVersionV2) return {};
  return uiErrBackendTooNew(errors::Errorf("{} file: expected FS version: {}, found FS version: {}", formatConfigFile,
                                           formatFSVersionV2, *version));
}

// Looks under a shared lock first, so a file that has an id needs no exclusive lock. A missing or
// empty file is no error here, since initFormatFS() creates it with an id.
Error formatFSFixDeploymentID(const Context& done, const std::string& path) {
  {
    auto f = lock::RLockedOpenFile(path);
    if (!f) return lock::IsNotExist(f.error()) ? Error() : f.error();
    auto release = [&] { (void)(*f)->Close(); };
    auto size = fileSize((*f)->Locked());
    if (!size || *size == 0) {
      release();
      return size ? Error() : size.error();
    }
    auto word = formatMetaGetFormatBackendFS((*f)->Locked());
    if (!word || *word != formatBackendFS) {
      release();
      return word ? unexpectedFormat(*word) : word.error();
    }
    auto id = formatFSGetDeploymentID((*f)->Locked());
    // Given up before the exclusive lock is tried, so that two processes which both found no id do
    // not block each other with their shared locks.
    release();
    if (!id) return id.error();
    if (!id->empty()) return {};
  }
  const auto start = std::chrono::steady_clock::now();
  auto [timerCtx, stopTimer] = Context::WithCancel(done);
  auto timer = newRetryTimerWithJitter(std::chrono::seconds(1), std::chrono::seconds(30), 1.0, timerCtx);
  Error result = done.Err();
  while (auto attempt = timer.Next()) {
    auto f = lock::TryLockedOpenFile(path, O_RDWR, 0);
    if (!f) {
      // Only a file locked elsewhere is worth another attempt; other errors end the loop.
      if (f.error() != lock::ErrAlreadyLocked) {
        result = f.error();
        break;
      }
      const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
      logger::Info(
          fmt::format("Waiting for the lock on {} ({}s so far): another server process may hold it; "
                      "please stop that process",
                      path, elapsed.count()));
      result = done.Err();
      continue;
    }
    auto j = loadObject(*f);
    if (!j) {
      result = j.error();
      break;
    }
    // Another process may have stored an id since the shared lock was released; that one must
    // stand.
    if (!textMember(*j, "id").empty()) {
      result = {};
      break;
    }
    // The "fs" member is written back as found, so the layout version survives and a migration can
    // still follow.
    auto fs = j->find("fs");
    result = f->Rewrite(marshalHead(textMember(*j, "version"), textMember(*j, "format"), mustGetUUID(),
                                    fs == j->end() ? nlohmann::json() : *fs));
    break;
  }
  stopTimer();
  return result;
}

Result<std::shared_ptr<lock::RLockedFile>> initFormatFS(const Context& ctx, const std::string& fsPath) {
  const std::string path = pathJoin({fsPath, dezodMetaBucket, formatConfigFile});
  if (Error err = formatFSFixDeploymentID(ctx, path)) return Unexpected(err);
  // A pass that creates or migrates the file does not return it but goes round to read it afresh.
  // For a new root, the first pass writes layout "1", the second migrates it to "2", and the third
  // returns the file open.
  for (;;) {
    if (ctx.Done()) return Unexpected(ctx.Err());
    auto rlk = lock::RLockedOpenFile(path);
    bool missing = false;
    if (!rlk) {
      if (!lock::IsNotExist(rlk.error())) return Unexpected(rlk.error());
      missing = true;
    } else {
      auto size = fileSize((*rlk)->Locked());
      if (!size) {
        (void)(*rlk)->Close();
        return Unexpected(size.error());
      }
      // Another process may have created the file without having written it yet, so an empty one
      // counts as missing; createFormatFS() then sorts out who writes it.
      if (*size == 0) {
        (void)(*rlk)->Close();
        missing = true;
      }
    }
    if (missing) {
      Error err = createFormatFS(ctx, path);
      if (err == lock::ErrAlreadyLocked) {
        // The lock holder may be writing the record at this moment. The sleep cannot be
        // interrupted, so a cancelled context is noticed at the top of the next pass.
        std::this_thread::sleep_for(kLockedRetry);
        continue;
      }
      if (err) return Unexpected(err);
      continue;
    }
    auto& file = (*rlk)->Locked();
    auto closeWith = [&](Error err) -> Result<std::shared_ptr<lock::RLockedFile>> {
      (void)(*rlk)->Close();
      return Unexpected(std::move(err));
    };
    auto word = formatMetaGetFormatBackendFS(file);
    if (!word) return closeWith(word.error());
    if (*word != formatBackendFS) return closeWith(unexpectedFormat(*word));
    auto version = formatFSGetVersion(file);
    if (!version) return closeWith(version.error());
    if (*version == formatFSVersionV2) {
      // Only a failure to read the record matters here; an empty id is not refused.
      if (auto id = formatFSGetDeploymentID(file); !id) return closeWith(id.error());
      // The file is returned without being closed, so the shared lock passes to the caller with
      // it.
      return *rlk;
    }
    (void)(*rlk)->Close();
    // The shared lock is already released, so another process may migrate first; formatFSMigrate()
    // reads the version again and then leaves the file as it is.
    auto wlk = lock::TryLockedOpenFile(path, O_RDWR, 0);
    if (!wlk) {
      if (wlk.error() == lock::ErrAlreadyLocked) {
        std::this_thread::sleep_for(kLockedRetry);
        continue;
      }
      return Unexpected(wlk.error());
    }
    Error err = formatFSMigrate(ctx, *wlk, fsPath);
    (void)wlk->Close();
    if (err) return Unexpected(err);
  }
}

}  // namespace vorerero::cmd::fs
