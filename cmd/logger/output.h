// Where log entries go: standard output, an append-only file, the web
// console's websocket hub.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "cmd/logger/entry.h"
#include "pkg/base/error.h"

namespace vorerero::logger {

// One destination with its encoding. Write gets one whole encoded entry, so
// lines of concurrent writers never mix. Thread safety: any thread.
class Output {
 public:
  virtual ~Output() = default;
  virtual Encoding encoding() const = 0;
  virtual bool json() const = 0;
  virtual void Write(std::string_view line) = 0;
};

// Console form to a file descriptor (standard output by default).
std::shared_ptr<Output> NewConsoleOutput(Encoding enc, int fd = 1);

// JSON lines appended to path, created rw-r--r-- when missing. The file is
// closed when the last logger using the output is gone.
Result<std::shared_ptr<Output>> OpenFileOutput(const std::string& path, Encoding enc);

// JSON lines handed to the websocket hub's broadcast function, synchronously;
// dropped while no function is set. The line is only valid during the call.
class WebSocketLogSyncer {
 public:
  using BroadcastFunc = std::function<void(std::string_view line)>;
  void SetBroadCastFunc(BroadcastFunc f);
  void Write(std::string_view line);
  Error Sync() { return {}; }

 private:
  std::mutex mu_;  // guards broadcast_
  std::shared_ptr<const BroadcastFunc> broadcast_;
};

// The process's websocket log output.
WebSocketLogSyncer& WebSocketLogOutput();
std::shared_ptr<Output> NewWebSocketOutput(Encoding enc, WebSocketLogSyncer& syncer = WebSocketLogOutput());

}  // namespace vorerero::logger
