// Log lines written by a thread of their own, so that a request's worker
// never waits for the file system or for the other writers of one file
// (appends to one file take the file's lock in turn).
//
// Lines are appended to one buffer in the order of the calls and go out in
// batches, whole and unchanged: a line wakes an idle writer, which lets
// the batch gather for a few milliseconds (or 64 KiB) before it writes, so
// a busy process costs it a wake-up and a write per batch rather than per
// line. Flush returns once every line handed in before it has been
// written, without that wait; FlushBackgroundWriters does that for every
// writer alive, and runs at exit (std::exit) and wherever the process ends
// without it (std::_Exit, a fatal error). A writer that falls far behind
// makes its callers wait instead of growing without bound. Lines still
// buffered when the process is killed are lost.
//
// Thread safety: any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "cmd/logger/output.h"

namespace vorerero::logger {

class BackgroundWriter {
 public:
  // fd stays the caller's: it must stay open until the writer is gone.
  explicit BackgroundWriter(int fd);
  ~BackgroundWriter();  // writes what is buffered, then stops
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  void Write(std::string_view line);
  void Flush();

 private:
  void loop();

  const int fd_;
  std::mutex mu_;                     // guards the members below
  std::condition_variable wake_;      // the thread: lines came, or stop
  std::condition_variable progress_;  // callers: a batch went out
  std::string pending_;
  uint64_t handed_ = 0;       // bytes handed in so far
  uint64_t written_ = 0;      // of those, bytes written (or given up on)
  bool idle_ = false;         // the thread waits for lines
  bool gathering_ = false;    // the thread lets a batch gather (kGather)
  uint64_t flushTarget_ = 0;  // a Flush waits for the bytes up to here
  bool stopping_ = false;
  std::thread thread_;
};

// Flush on every writer alive.
void FlushBackgroundWriters();

// The whole of text to fd (EINTR and short writes retried); a failure goes
// to standard error.
void WriteAllTo(int fd, std::string_view text);

// NewConsoleOutput and OpenFileOutput (output.h) whose lines a
// BackgroundWriter writes.
std::shared_ptr<Output> NewBackgroundConsoleOutput(Encoding enc, int fd);
Result<std::shared_ptr<Output>> OpenBackgroundFileOutput(const std::string& path, Encoding enc);

}  // namespace vorerero::logger
