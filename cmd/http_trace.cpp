/*
 * Holds one trace file handle and its name behind a mutex, for the whole process. Closing it
 * clears both, so a second stop finds no handle and returns early.
 */
#include "cmd/http_trace.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "cmd/logger/logger.h"

namespace vorerero::cmd {

namespace {

struct traceFile {
  std::mutex mu;  // guards f and name
  std::FILE* f = nullptr;
  std::string name;
};

traceFile& globalHTTPTraceFile() {
  static traceFile t;
  return t;
}

}  // namespace

void setHTTPTraceFile(std::FILE* f, std::string name) {
  traceFile& t = globalHTTPTraceFile();
  std::lock_guard lock(t.mu);
  t.f = f;
  t.name = std::move(name);
}

void stopHTTPTrace() {
  traceFile& t = globalHTTPTraceFile();
  std::lock_guard lock(t.mu);
  if (t.f == nullptr) return;
  Error err;
  if (std::fclose(t.f) != 0) err = errors::Errorf("close {}: {}", t.name, std::strerror(errno));
  logger::ReqInfo info;
  info.AppendTags("traceFile", t.name);
  logger::LogIf(logger::SetReqInfo(Context::Background(), std::move(info)), err);
  // fclose gives up the stream even when it reports failure, so the handle is dropped either way.
  t.f = nullptr;
  t.name.clear();
}

}  // namespace vorerero::cmd
