#include "cmd/logger/output.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "cmd/logger/background_writer.h"

namespace vorerero::logger {

// A failure is the output's own affair and goes to standard error.
void WriteAllTo(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fmt::print(stderr, "log write failed: {}\n", std::strerror(errno));
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

namespace {

class fdOutput final : public Output {
 public:
  fdOutput(int fd, bool owned, bool json, Encoding enc, bool background)
      : fd_(fd), owned_(owned), json_(json), enc_(enc) {
    if (background) writer_ = std::make_unique<BackgroundWriter>(fd);
  }
  ~fdOutput() override {
    writer_.reset();  // its last lines go out before the close
    if (owned_) ::close(fd_);
  }
  Encoding encoding() const override { return enc_; }
  bool json() const override { return json_; }
  void Write(std::string_view line) override {
    if (writer_) return writer_->Write(line);
    WriteAllTo(fd_, line);
  }

 private:
  int fd_;
  bool owned_;
  bool json_;
  Encoding enc_;
  std::unique_ptr<BackgroundWriter> writer_;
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

Result<std::shared_ptr<Output>> openFile(const std::string& path, Encoding enc, bool background) {
  // 0600: log lines may name users and keys. Only a regular file, as the
  // open finds it (a link, device or pipe put there after the settings
  // were checked would take every line elsewhere); O_NONBLOCK keeps a pipe
  // without a reader from blocking the open.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return Unexpected(errors::Errorf("open {}: {}", path, std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fcntl(fd, F_SETFL, O_APPEND) != 0) {
    ::close(fd);
    return Unexpected(errors::Errorf("open {}: not a regular file", path));
  }
  return std::shared_ptr<Output>(std::make_shared<fdOutput>(fd, true, true, enc, background));
}

// Syncers with a broadcast function set, of all: while none is, a line
// costs no lock (every line of the process passes the websocket output).
std::atomic<int> broadcastsSet{0};

}  // namespace

std::shared_ptr<Output> NewConsoleOutput(Encoding enc, int fd) {
  return std::make_shared<fdOutput>(fd, false, false, enc, false);
}

Result<std::shared_ptr<Output>> OpenFileOutput(const std::string& path, Encoding enc) {
  return openFile(path, enc, false);
}

std::shared_ptr<Output> NewBackgroundConsoleOutput(Encoding enc, int fd) {
  return std::make_shared<fdOutput>(fd, false, false, enc, true);
}

Result<std::shared_ptr<Output>> OpenBackgroundFileOutput(const std::string& path, Encoding enc) {
  return openFile(path, enc, true);
}

void WebSocketLogSyncer::SetBroadCastFunc(BroadcastFunc f) {
  auto p = f ? std::make_shared<const BroadcastFunc>(std::move(f)) : nullptr;
  std::lock_guard lock(mu_);
  broadcastsSet.fetch_add((p != nullptr ? 1 : 0) - (broadcast_ != nullptr ? 1 : 0), std::memory_order_relaxed);
  broadcast_ = std::move(p);
}

void WebSocketLogSyncer::Write(std::string_view line) {
  if (broadcastsSet.load(std::memory_order_relaxed) == 0) return;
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
