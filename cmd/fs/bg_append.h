// Background append: while a multipart upload receives its parts, one
// worker per upload joins them in part-number order into one file in the
// store's temporary directory, so that completing the upload can usually
// rename that file into place instead of copying every part again.
//
// Thread safety: all operations are safe from any thread. The table's
// mutex is never held while waiting for a worker, so an expiring worker
// and a completion or abort of its upload cannot wait on each other.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cmd/fs/fs_meta.h"
#include "cmd/fs/task_group.h"
#include "pkg/base/chan.h"
#include "pkg/base/context.h"

namespace vorerero::cmd::fs {

// One message to a worker: the upload's record, and where the answer goes.
struct bgAppendPartsInput {
  fsMetaV1 meta;
  std::shared_ptr<Chan<Error>> errCh;
  enum class Kind { kAppend, kComplete, kAbort } kind = Kind::kAppend;
};

class backgroundAppend {
 public:
  // multipartDir: root/.vorerero.sys/multipart; tmpDir: the store
  // instance's temporary directory. Workers and their helper tasks run on
  // tasks and end when stop does.
  backgroundAppend(taskGroup& tasks, std::string multipartDir, std::string tmpDir, Context stop,
                   std::chrono::nanoseconds idleTimeout = std::chrono::hours(24));

  // Hands the upload's record to its worker (started on first use); the
  // channel gets exactly one answer: the worker's, or errAppendPartsTimeout
  // when the worker has ended first.
  std::shared_ptr<Chan<Error>> append(const Context& ctx, const std::string& bucket, const std::string& object,
                                      const std::string& uploadID, const fsMetaV1& meta);
  // No error when the append file (tmpDir/uploadID) holds exactly the
  // parts of meta, in order; the file is then the caller's. errPartsMissing
  // without a worker or with parts missing; errAppendPartsTimeout when the
  // worker ended meanwhile.
  Error complete(const std::string& bucket, const std::string& object, const std::string& uploadID,
                 const fsMetaV1& meta);
  // Stops the upload's worker, if any, and removes its file.
  void abort(const std::string& uploadID);

  // The path of an upload's append file.
  std::string appendFilePath(const std::string& uploadID) const;
  // Workers running.
  size_t size();

 private:
  struct bgAppendPartsInfo {
    std::shared_ptr<Chan<bgAppendPartsInput>> inputCh;
    Context timeoutCtx = Context::Background();  // done once the worker has ended
    CancelFunc endWorker;
  };
  void appendParts(const std::string& bucket, const std::string& object, const std::string& uploadID,
                   const bgAppendPartsInfo& info);
  Error appendPart(const std::string& bucket, const std::string& object, const std::string& uploadID,
                   const ObjectPartInfo& part, std::vector<char>& buf);
  // Removes uploadID's entry when it is still info's.
  void forget(const std::string& uploadID, const bgAppendPartsInfo& info);

  taskGroup& tasks_;
  const std::string multipartDir_;
  const std::string tmpDir_;
  const Context stop_;
  const std::chrono::nanoseconds idleTimeout_;
  std::mutex mu_;  // guards infoMap_
  std::map<std::string, bgAppendPartsInfo> infoMap_;
};

// The part of upload to append after the appended ones (numbers 1, 2, ...
// in order), or none.
std::optional<ObjectPartInfo> partToAppend(const fsMetaV1& upload, const fsMetaV1& appended);

}  // namespace vorerero::cmd::fs
