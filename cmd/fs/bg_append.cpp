/*
 * Joins the parts of a running multipart upload into one file, with one worker task per table
 * entry. append() finds or starts the upload's worker and hands it the record through a channel;
 * appendParts() receives it, copies the parts that come next with appendPart(), and answers on the
 * message's errCh. complete() and abort() first take the entry out of infoMap_, then send the
 * worker its last message. The mutex covers the table alone and is released before a send or a
 * wait.
 */
#include "cmd/fs/bg_append.h"

#include <fcntl.h>

#include "cmd/bucket_metadata.h"
#include "cmd/errors/storage_errors.h"
#include "cmd/fs_paths.h"
#include "cmd/metadata_keys.h"
#include "cmd/object_api_input_checks.h"
#include "cmd/object_names.h"
#include "cmd/utc_now.h"

namespace vorerero::cmd::fs {

// Parts are joined without gaps from number 1, so the next number is the joined count plus one.
// With 1 and 2 joined, an upload listing 1, 2 and 4 yields none until 3 arrives.
std::optional<ObjectPartInfo> partToAppend(const fsMetaV1& upload, const fsMetaV1& appended) {
  if (upload.Parts.empty()) return std::nullopt;
  const int64_t next = static_cast<int64_t>(appended.Parts.size()) + 1;
  int i = upload.ObjectPartIndex(next);
  if (i < 0) return std::nullopt;
  return upload.Parts[static_cast<size_t>(i)];
}

backgroundAppend::backgroundAppend(taskGroup& tasks, std::string multipartDir, std::string tmpDir, Context stop,
                                   std::chrono::nanoseconds idleTimeout)
    : tasks_(tasks),
      multipartDir_(std::move(multipartDir)),
      tmpDir_(std::move(tmpDir)),
      stop_(std::move(stop)),
      idleTimeout_(idleTimeout) {}

std::string backgroundAppend::appendFilePath(const std::string& uploadID) const {
  return pathJoin({tmpDir_, uploadID});
}

size_t backgroundAppend::size() {
  std::lock_guard lock(mu_);
  return infoMap_.size();
}

std::shared_ptr<Chan<Error>> backgroundAppend::append(const Context& /*ctx*/, const std::string& bucket,
                                                      const std::string& object, const std::string& uploadID,
                                                      const fsMetaV1& meta) {
  bgAppendPartsInfo info;
  {
    std::lock_guard lock(mu_);
    auto it = infoMap_.find(uploadID);
    // Lookup, insertion and start happen under one hold of the lock, so two calls that both find
    // no entry cannot each start a worker.
    if (it == infoMap_.end()) {
      auto [timeoutCtx, endWorker] = Context::WithCancel(stop_);
      info = bgAppendPartsInfo{std::make_shared<Chan<bgAppendPartsInput>>(0), timeoutCtx, endWorker};
      infoMap_.emplace(uploadID, info);
      if (!tasks_.Go([this, bucket, object, uploadID, info] { appendParts(bucket, object, uploadID, info); })) {
        // No worker runs, so the context is ended and the entry removed; a later call would
        // otherwise find a channel that nobody reads.
        info.endWorker();
        infoMap_.erase(uploadID);
      }
    } else {
      info = it->second;
    }
  }
  // Room for one answer lets the worker leave it and go on, even when the caller never reads it.
  auto errCh = std::make_shared<Chan<Error>>(1);
  // The worker may be busy copying, so a separate task waits for it to take the message and the
  // caller gets its channel at once.
  const bool started = tasks_.Go([info, errCh, meta] {
    Error sent =
        info.inputCh->Send(bgAppendPartsInput{meta, errCh, bgAppendPartsInput::Kind::kAppend}, info.timeoutCtx);
    if (sent) (void)errCh->TrySend(errAppendPartsTimeout);
  });
  // The store is stopping: no worker will take it.
  if (!started) (void)errCh->TrySend(errAppendPartsTimeout);
  return errCh;
}

Error backgroundAppend::complete(const std::string& /*bucket*/, const std::string& /*object*/,
                                 const std::string& uploadID, const fsMetaV1& meta) {
  bgAppendPartsInfo info;
  {
    std::lock_guard lock(mu_);
    auto it = infoMap_.find(uploadID);
    if (it == infoMap_.end()) return errPartsMissing;
    info = it->second;
    infoMap_.erase(it);
  }
  auto errCh = std::make_shared<Chan<Error>>(1);
  if (info.inputCh->Send(bgAppendPartsInput{meta, errCh, bgAppendPartsInput::Kind::kComplete}, info.timeoutCtx)) {
    return errAppendPartsTimeout;
  }
  // A worker that has taken this message answers it before it ends, whether or not the copying
  // succeeds, so this wait needs no context.
  auto answer = errCh->Recv();
  return answer ? *answer : errAppendPartsTimeout;
}

void backgroundAppend::abort(const std::string& uploadID) {
  bgAppendPartsInfo info;
  {
    std::lock_guard lock(mu_);
    auto it = infoMap_.find(uploadID);
    if (it == infoMap_.end()) return;
    info = it->second;
    infoMap_.erase(it);
  }
  // The worker takes the signal, or has ended by itself; either way its
  // file is gone once it has ended.
  (void)info.inputCh->Send(bgAppendPartsInput{{}, nullptr, bgAppendPartsInput::Kind::kAbort}, info.timeoutCtx);
  info.timeoutCtx.Wait();
}

// An idle worker may find its entry already taken by complete() or abort() and replaced by a later
// append(). Comparing channels keeps it from removing its successor's entry.
void backgroundAppend::forget(const std::string& uploadID, const bgAppendPartsInfo& info) {
  std::lock_guard lock(mu_);
  auto it = infoMap_.find(uploadID);
  if (it != infoMap_.end() && it->second.inputCh == info.inputCh) infoMap_.erase(it);
}

void backgroundAppend::appendParts(const std::string& bucket, const std::string& object, const std::string& uploadID,
                                   const bgAppendPartsInfo& info) {
  const Context ctx = Context::Background();
  const std::string appendPath = appendFilePath(uploadID);
  // Mirrors what the file holds, and lives only as long as this worker.
  fsMetaV1 appended;
  std::vector<char> buf;
  auto removeFile = [&] { (void)fsRemoveFile(ctx, appendPath); };
  for (;;) {
    // The idle time starts afresh for each message, after the previous one has been dealt with.
    auto [idleCtx, cancelIdle] = Context::WithTimeout(stop_, idleTimeout_);
    std::optional<bgAppendPartsInput> in = info.inputCh->Recv(idleCtx);
    cancelIdle();
    if (!in) {
      // Idle too long, or the store stops: the file is of no use now.
      forget(uploadID, info);
      removeFile();
      info.endWorker();
      return;
    }
    if (in->kind == bgAppendPartsInput::Kind::kAbort) {
      removeFile();
      info.endWorker();
      return;
    }
    Error answer;
    for (;;) {
      std::optional<ObjectPartInfo> part = partToAppend(in->meta, appended);
      if (!part) {
        // Nothing more can be joined now. If parts 1 and 3 are listed, 1 is joined and the answer
        // is errPartsMissing, but the file stays and a later record can continue with 2.
        answer = in->meta.Parts == appended.Parts ? Error() : errPartsMissing;
        break;
      }
      if (Error err = appendPart(bucket, object, uploadID, *part, buf)) {
        // A failed copy may leave part of its data in the file. The file and its record are
        // dropped together, so the next message starts again at part 1.
        removeFile();
        appended.Parts.clear();
        answer = err;
        break;
      }
      appended.AddObjectPart(part->Number, part->Name, part->ETag, part->Size);
    }
    (void)in->errCh->TrySend(answer);
    if (in->kind == bgAppendPartsInput::Kind::kComplete) {
      // The completion has taken the file over.
      info.endWorker();
      return;
    }
  }
}

Error backgroundAppend::appendPart(const std::string& bucket, const std::string& object, const std::string& uploadID,
                                   const ObjectPartInfo& part, std::vector<char>& buf) {
  const Context ctx = Context::Background();
  auto src = fsOpenFile(ctx, pathJoin({multipartDir_, bucket, object, uploadID, part.Name}), 0);
  if (!src) return src.error() == errFileNotFound ? errPartsMissing : src.error();
  // O_APPEND puts this part behind those joined before it, so the order of calls fixes the order
  // of the content.
  VORERERO_TRY(auto dst, lock::Open(appendFilePath(uploadID), O_WRONLY | O_CREAT | O_APPEND, 0666));
  if (Error err = fsFAllocate(dst.Fd(), 0, part.Size)) return err;
  // The 1 MiB buffer belongs to the worker and is reused for its later parts.
  if (buf.empty()) buf.resize(1 << 20);
  for (;;) {
    VORERERO_TRY(auto n, src->file->Read(buf));
    if (n == 0) break;
    if (Error err = dst.Write(std::span<const char>(buf.data(), n))) return err;
  }
  // A completion renames the file into place and deletes the parts: what
  // was appended must be on the disk by then.
  if (Error err = dst.Sync()) return err;
  (void)dst.Close();
  return {};
}

}  // namespace vorerero::cmd::fs
