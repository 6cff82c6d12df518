#include "cmd/logger/output.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vorerero::logger {

namespace {

// A write of the whole line; a failure is the output's own affair and goes
// to standard error.
void writeAll(int fd, std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fmt::print(stderr, "log write failed: {}\n", std::strerror(errno));
      return;
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

class fdOutput final : public Output {
 public:
  fdOutput(int fd, bool owned, bool json, Encoding enc) : fd_(fd), owned_(owned), json_(json), enc_(enc) {}
  ~fdOutput() override {
    if (owned_) ::close(fd_);
  }
  Encoding encoding() const override { return enc_; }
  bool json() const override { return json_; }
  void Write(std::string_view line) override { writeAll(fd_, line); }

 private:
  int fd_;
  bool owned_;
  bool json_;
  Encoding enc_;
};

class webSocketOutput final : public Output {
 public:
  webSocketOutput(WebSocketLogSyncer& s, Encoding enc) : syncer_(s), enc_(enc) {}
  Encoding encoding() const override { return enc_; }
  bool json() const override { return true; }
  void Write(std::string_view line) override { syncer_.Write(line); }

 private:
  WebSocketLogSyncer& syncer_;
  Encoding enc_;
};

}  // namespace

std::shared_ptr<Output> NewConsoleOutput(Encoding enc, int fd) {
  return std::make_shared<fdOutput>(fd, false, false, enc);
}

Result<std::shared_ptr<Output>> OpenFileOutput(const std::string& path, Encoding enc) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return Unexpected(errors::Errorf("open {}: {}", path, std::strerror(errno)));
  return std::shared_ptr<Output>(std::make_shared<fdOutput>(fd, true, true, enc));
}

void WebSocketLogSyncer::SetBroadCastFunc(BroadcastFunc f) {
  auto p = f ? std::make_shared<const BroadcastFunc>(std::move(f)) : nullptr;
  std::lock_guard lock(mu_);
  broadcast_ = std::move(p);
}

void WebSocketLogSyncer::Write(std::string_view line) {
  std::shared_ptr<const BroadcastFunc> f;
  {
    std::lock_guard lock(mu_);
    f = broadcast_;
  }
  if (f) (*f)(line);
}

WebSocketLogSyncer& WebSocketLogOutput() {
  static WebSocketLogSyncer syncer;
  return syncer;
}

std::shared_ptr<Output> NewWebSocketOutput(Encoding enc, WebSocketLogSyncer& syncer) {
  return std::make_shared<webSocketOutput>(syncer, enc);
}

}  // namespace vorerero::logger
