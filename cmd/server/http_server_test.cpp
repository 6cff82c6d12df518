#include "cmd/server/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <thread>
#include <vector>

#include "cmd/logger/logger.h"
#include "cmd/metrics/bridge_metrics.h"
#include "cmd/server/request_log.h"
#include "pkg/base/file_range.h"
#include "pkg/base/io.h"
#include "pkg/http/websocket.h"

namespace vorerero::cmd {
namespace {

// A blocking loopback client speaking raw HTTP.
class Client {
 public:
  explicit Client(const std::string& addr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Ends the connection with a reset, as a client that gives up does.
  void Abort() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }
  // Ends what the client sends; its side still reads.
  void HalfClose() { ::shutdown(fd_, SHUT_WR); }
  bool ok() const { return ok_; }
  int fd() const { return fd_; }
  void Send(std::string_view s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
  // Reads until text ends with (or contains) until, or the peer closes.
  std::string ReadUntil(std::string_view until) {
    while (buf_.find(until) == std::string::npos) {
      char b[4096];
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) break;
      buf_.append(b, size_t(n));
    }
    auto pos = buf_.find(until);
    std::string out = pos == std::string::npos ? buf_ : buf_.substr(0, pos + until.size());
    buf_.erase(0, out.size());
    return out;
  }
  // Exactly n bytes (fewer when the peer closes first).
  std::string ReadN(size_t n) {
    while (buf_.size() < n) {
      char b[65536];
      ssize_t got = ::recv(fd_, b, sizeof b, 0);
      if (got <= 0) break;
      buf_.append(b, size_t(got));
    }
    std::string out = buf_.substr(0, std::min(n, buf_.size()));
    buf_.erase(0, out.size());
    return out;
  }
  // True when the peer closed the connection.
  bool ReadsEOF() {
    char b[1];
    return buf_.empty() && ::recv(fd_, b, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string buf_;
};

class Running {
 public:
  explicit Running(ServerOptions o) {
    o.Addr = "127.0.0.1:0";
    server_ = std::make_unique<Server>(std::move(o));
    task_ = std::async(std::launch::async, [this] { return server_->Start(); });
    EXPECT_TRUE(server_->WaitListening(std::chrono::seconds(5)));
  }
  ~Running() {
    if (!stopped_) (void)server_->Shutdown();  // the test has checked what it needs
    (void)task_.get();
  }
  Server& server() { return *server_; }
  std::string addr() { return server_->ListenAddr(); }
  Error Stop() {
    stopped_ = true;
    return server_->Shutdown();
  }
  // True when Start has returned within the timeout.
  bool Ended(std::chrono::seconds timeout) { return task_.wait_for(timeout) == std::future_status::ready; }

 private:
  std::unique_ptr<Server> server_;
  std::future<Error> task_;
  bool stopped_ = false;
};

TEST(HTTPServer, KeepAliveChunkedAndDeclaredReplies) {
  ServerOptions o;
  o.Handler = [](http::ResponseWriter& w, http::Request& r) {
    if (r.URL.Path == "/declared") {
      http::HeaderSet(w.Headers(), "Content-Length", "5");
      (void)w.Write(std::string_view("hello"));
      return;
    }
    (void)w.Write(r.Method + " " + r.URL.Path + " " + r.URL.RawQuery + " " + r.Host);
  };
  Running s(o);
  Client c(s.addr());
  ASSERT_TRUE(c.ok());
  c.Send("GET /a%20b?x=1 HTTP/1.1\r\nHost: h:1\r\n\r\n");
  auto reply = c.ReadUntil("0\r\n\r\n");
  EXPECT_NE(reply.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << reply;
  EXPECT_NE(reply.find("Transfer-Encoding: chunked"), std::string::npos) << reply;
  EXPECT_NE(reply.find("GET /a b x=1 h:1"), std::string::npos) << reply;
  // The same connection serves the next request.
  c.Send("GET /declared HTTP/1.1\r\nHost: h\r\n\r\n");
  reply = c.ReadUntil("hello");
  EXPECT_NE(reply.find("Content-Length: 5\r\n"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("chunked"), std::string::npos) << reply;
  // HEAD gets the headers only, and the connection stays usable.
  c.Send("HEAD /x HTTP/1.1\r\nHost: h\r\n\r\nGET /declared HTTP/1.1\r\nHost: h\r\n\r\n");
  reply = c.ReadUntil("hello");
  EXPECT_EQ(reply.find("HEAD /x"), std::string::npos) << reply;
  EXPECT_NE(reply.find("Content-Length: 5"), std::string::npos) << reply;
}

// A file of n bytes whose byte i is i * 7 mod 251, removed with the fixture.
class TempFile {
 public:
  explicit TempFile(size_t n) {
    char name[] = "/tmp/vorerero-file-range-XXXXXX";
    fd_ = ::mkstemp(name);
    path_ = name;
    content_.resize(n);
    for (size_t i = 0; i < n; ++i) content_[i] = static_cast<char>(i * 7 % 251);
    EXPECT_EQ(::write(fd_, content_.data(), n), ssize_t(n));
  }
  ~TempFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const std::string& content() const { return content_; }

 private:
  int fd_ = -1;
  std::string path_;
  std::string content_;
};

// A file range handed to the reply arrives whole and in order: declared or
// chunked, from an offset, to a reader slower than the socket; a range past
// the file's end fails before any byte of the reply, so the handler can
// still answer with an error.
TEST(HTTPServer, FileRangesGoOutWhole) {
  TempFile file(3 << 20);
  struct Case {
    const char* name;
    int64_t offset;
    int64_t length;
    bool declared;
    bool slowReader;
    int status;
  };
  const int64_t size = 3 << 20;
  const std::vector<Case> cases = {
      {"whole file", 0, size, true, false, 200},
      {"from an offset", 1000, 100000, true, false, 200},
      {"chunked", 5, 70000, false, false, 200},
      {"empty", 7, 0, true, false, 200},
      {"reader slower than the socket", 0, size, true, true, 200},
      {"past the end of the file", size - 10, 100, true, false, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions o;
    o.Handler = [&](http::ResponseWriter& w, http::Request&) {
      if (c.declared) http::HeaderSet(w.Headers(), "Content-Length", std::to_string(c.length));
      Error err = io::WriteFileRange(w, {.Fd = file.fd(), .Offset = c.offset, .Length = c.length});
      if (errors::Is(err, io::ErrFileShorterThanRecorded)) {
        http::HeaderDel(w.Headers(), "Content-Length");
        w.WriteHeader(500);
      }
    };
    Running s(o);
    Client cl(s.addr());
    if (c.slowReader) {
      int small = 64 * 1024;
      ::setsockopt(cl.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    cl.Send("GET /f HTTP/1.1\r\nHost: h\r\n\r\n");
    if (c.slowReader) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto head = cl.ReadUntil("\r\n\r\n");
    ASSERT_NE(head.find(fmt::format("HTTP/1.1 {} ", c.status)), std::string::npos) << head;
    if (c.status != 200) continue;
    std::string want = file.content().substr(static_cast<size_t>(c.offset), static_cast<size_t>(c.length));
    std::string body;
    if (c.declared) {
      body = cl.ReadN(want.size());
    } else {
      for (;;) {
        auto line = cl.ReadUntil("\r\n");
        size_t n = std::stoul(line, nullptr, 16);
        if (n == 0) break;
        body += cl.ReadN(n);
        cl.ReadN(2);
      }
    }
    EXPECT_EQ(body.size(), want.size());
    EXPECT_TRUE(body == want);
    // The connection serves the next request.
    cl.Send("HEAD /f HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_NE(cl.ReadUntil("\r\n\r\n").find("HTTP/1.1 200"), std::string::npos);
  }
}

// A client that goes away while a file is sent ends the send with an error
// rather than leaving the worker waiting on a socket nobody reads.
TEST(HTTPServer, FileRangeToAClientThatLeavesFails) {
  TempFile file(8 << 20);
  std::promise<Error> sent;
  ServerOptions o;
  o.Handler = [&](http::ResponseWriter& w, http::Request&) {
    http::HeaderSet(w.Headers(), "Content-Length", std::to_string(file.content().size()));
    sent.set_value(
        io::WriteFileRange(w, {.Fd = file.fd(), .Offset = 0, .Length = static_cast<int64_t>(file.content().size())}));
  };
  Running s(o);
  auto cl = std::make_unique<Client>(s.addr());
  int small = 4096;
  ::setsockopt(cl->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  cl->Send("GET /f HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(cl->ReadUntil("\r\n\r\n").find("HTTP/1.1 200"), std::string::npos);
  cl->ReadN(1000);
  cl->Abort();
  auto fut = sent.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(fut.get());
}

// A logger whose first request-end line waits until the client has its
// whole reply (or 10 s), noting whether it had.
class waitingLogger final : public logger::Logger {
 public:
  void Debug(std::string_view, const std::vector<LogField>&) override {}
  void Error(std::string_view m, const std::vector<LogField>& f) override { Info(m, f); }
  void Info(std::string_view m, const std::vector<LogField>&) override {
    if (m.find(" -") == std::string_view::npos) return;
    std::unique_lock lock(mu);
    if (logged) return;  // the first request's line is the one looked at
    replySeenFirst = cv.wait_for(lock, std::chrono::seconds(10), [&] { return replyRead; });
    logged = true;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool replyRead = false;
  bool replySeenFirst = false;
  bool logged = false;
};

// The access log's end line comes after the whole reply: a chunked reply's
// last chunk does not wait for the line.
TEST(HTTPServer, ChunkedReplyEndsBeforeItsLogLine) {
  auto log = std::make_shared<waitingLogger>();
  auto previous = logger::ProcessLogger();
  logger::ReplaceProcessLogger(log);
  ServerOptions o;
  o.Handler = setRequestLogHandler(
      [](http::ResponseWriter& w, http::Request&) { (void)w.Write(std::string_view("chunked body")); });
  {
    Running s(o);
    Client c(s.addr());
    c.Send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
    auto reply = c.ReadUntil("0\r\n\r\n");
    EXPECT_NE(reply.find("chunked body\r\n0\r\n\r\n"), std::string::npos) << reply;
    {
      std::lock_guard lock(log->mu);
      log->replyRead = true;
    }
    log->cv.notify_all();
    // The connection goes on after the line.
    c.Send("GET /y HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_NE(c.ReadUntil("0\r\n\r\n").find("chunked body"), std::string::npos);
  }
  logger::ReplaceProcessLogger(previous);
  std::lock_guard lock(log->mu);
  EXPECT_TRUE(log->logged);
  EXPECT_TRUE(log->replySeenFirst);
}

// A file whose reads hang (storage that stopped answering): sendfile on
// blockedFd waits until the test lets it go.
std::atomic<int> blockedFd{-1};
std::promise<void> blockedStarted;
std::shared_future<void> blockedRelease;
ssize_t hangingSendFile(int out, int in, off_t* offset, size_t count) {
  if (in == blockedFd.load()) {
    blockedStarted.set_value();
    blockedRelease.wait();
    blockedFd = -1;
  }
  return ::sendfile(out, in, offset, count);
}

// A reply stuck in a read of its file holds its worker only: the event loop
// still serves other connections and closes the stuck one when shutdown
// gives up on it, before the read returns.
TEST(HTTPServer, FileReadThatHangsStopsNoOtherConnection) {
  TempFile file(1 << 20);
  std::promise<void> release;
  blockedRelease = release.get_future().share();
  blockedStarted = std::promise<void>();
  blockedFd = file.fd();
  SetSendFileForTesting(&hangingSendFile);
  ServerOptions o;
  o.IOThreads = 1;  // a stalled loop thread would stall everything
  o.ShutdownTimeout = std::chrono::milliseconds(300);
  o.Handler = [&](http::ResponseWriter& w, http::Request& r) {
    if (r.URL.Path != "/stuck") {
      http::HeaderSet(w.Headers(), "Content-Length", "2");
      (void)w.Write(std::string_view("ok"));
      return;
    }
    http::HeaderSet(w.Headers(), "Content-Length", std::to_string(file.content().size()));
    (void)io::WriteFileRange(w, {.Fd = file.fd(), .Offset = 0, .Length = static_cast<int64_t>(file.content().size())});
  };
  {
    Running s(o);
    Client stuck(s.addr());
    stuck.Send("GET /stuck HTTP/1.1\r\nHost: h\r\n\r\n");
    blockedStarted.get_future().wait();
    for (int i = 0; i < 3; ++i) {
      Client other(s.addr());
      other.Send("GET /other HTTP/1.1\r\nHost: h\r\n\r\n");
      EXPECT_NE(other.ReadUntil("ok").find("HTTP/1.1 200"), std::string::npos) << i;
    }
    EXPECT_EQ(s.Stop(), errShutdownTimedOut);
    // Closed while its read still hangs: the head, then the end.
    EXPECT_NE(stuck.ReadUntil("\r\n\r\n").find("HTTP/1.1 200"), std::string::npos);
    EXPECT_TRUE(stuck.ReadsEOF());
    release.set_value();
    EXPECT_TRUE(s.Ended(std::chrono::seconds(10)));
  }
  SetSendFileForTesting(nullptr);
}

TEST(HTTPServer, StreamsTheBodyAndAnswersExpectContinue) {
  ServerOptions o;
  o.Handler = [](http::ResponseWriter& w, http::Request& r) {
    std::string all;
    char buf[3];
    for (;;) {
      auto n = r.Body->Read(buf);
      if (!n || *n == 0) break;
      all.append(buf, *n);
    }
    (void)w.Write(fmt::format("{}:{}", r.ContentLength, all));
  };
  Running s(o);
  Client c(s.addr());
  c.Send("PUT /o HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("0123456789");
  EXPECT_NE(c.ReadUntil("0\r\n\r\n").find("10:0123456789"), std::string::npos);
  c.Send("PUT /o HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n2\r\nef\r\n0\r\n\r\n");
  EXPECT_NE(c.ReadUntil("0\r\n\r\n").find("-1:abcdef"), std::string::npos);
}

// The interim reply comes exactly when a client may wait for it: with an
// empty body too (a client that sees the final reply first may take it for
// its next request's), never to HTTP/1.0.
TEST(HTTPServer, ExpectContinueInterimReplies) {
  ServerOptions o;
  o.Handler = [](http::ResponseWriter& w, http::Request& r) {
    std::string all;
    char buf[64];
    for (;;) {
      auto n = r.Body->Read(buf);
      if (!n || *n == 0) break;
      all.append(buf, *n);
    }
    (void)w.Write(fmt::format("got [{}]", all));
  };
  Running s(o);
  struct Case {
    const char* name;
    std::string request;
    std::string reply;  // its start
  };
  const Case cases[] = {
      {"empty declared body", "PUT /o HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nExpect: 100-continue\r\n\r\n",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"},
      {"no body", "GET /o HTTP/1.1\r\nHost: h\r\nExpect: 100-Continue\r\n\r\n",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"},
      {"no expectation", "PUT /o HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"HTTP/1.0 with a body",
       "PUT /o HTTP/1.0\r\nHost: h\r\nConnection: keep-alive\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\nabc",
       "HTTP/1.1 200 OK\r\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(s.addr());
    c.Send(tc.request);
    const std::string got = c.ReadUntil("got [");
    EXPECT_TRUE(got.starts_with(tc.reply)) << got;
    EXPECT_EQ(got.find("100 Continue", tc.reply.size()), std::string::npos) << got;
  }
  // The connection goes on after an empty body's interim and final replies.
  Client c(s.addr());
  c.Send("PUT /a HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_NE(c.ReadUntil("got []\r\n0\r\n\r\n").find("200 OK"), std::string::npos);
  c.Send("PUT /b HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("xy");
  EXPECT_NE(c.ReadUntil("0\r\n\r\n").find("got [xy]"), std::string::npos);
}

// Each piece of a body is a hand-off from the event loop to the worker: a
// body sent whole reaches a reader with room for it in the part read with
// the head and one read of the rest, not in pieces of the head's buffer.
TEST(HTTPServer, BodySentWholeArrivesInAtMostTwoReads) {
  ServerOptions o;
  o.Handler = [](http::ResponseWriter& w, http::Request& r) {
    std::vector<char> buf(size_t{64} * 1024);
    size_t total = 0, reads = 0;
    for (;;) {
      auto n = r.Body->Read(buf);
      if (!n || *n == 0) break;
      total += *n;
      ++reads;
    }
    (void)w.Write(fmt::format("{} in {}", total, reads));
  };
  Running s(o);
  Client c(s.addr());
  c.Send("PUT /o HTTP/1.1\r\nHost: h\r\nContent-Length: 16384\r\n\r\n" + std::string(16384, 'b'));
  const std::string reply = c.ReadUntil("0\r\n\r\n");
  EXPECT_TRUE(reply.find("16384 in 1") != std::string::npos || reply.find("16384 in 2") != std::string::npos) << reply;
}

// What a reader receives is the body byte for byte, whatever the reader's
// size and however the body is framed or sent, and what follows the body in
// the same bytes is the next request, never more body.
TEST(HTTPServer, BodyReachesTheReaderByteForByte) {
  ServerOptions o;
  o.Handler = [](http::ResponseWriter& w, http::Request& r) {
    std::vector<char> buf(std::stoul(r.URL.Path.substr(1)));
    std::string all;
    for (;;) {
      auto n = r.Body->Read(buf);
      if (!n) return (void)w.Write(fmt::format("failed after {}", all.size()));
      if (*n == 0) break;
      all.append(buf.data(), *n);
    }
    (void)w.Write(fmt::format("ok {} {:x}", all.size(), std::hash<std::string>{}(all)));
  };
  Running s(o);
  // Bytes that do not repeat in any short period: a piece lost, doubled or
  // moved changes the hash. Longer than one read ahead.
  std::string big(size_t{100} * 1024 + 7, '\0');
  std::mt19937 rng(7);
  for (char& ch : big) ch = static_cast<char>(rng());
  const auto ok = [](std::string_view b) {
    return fmt::format("ok {} {:x}", b.size(), std::hash<std::string_view>{}(b));
  };
  const auto head = [](std::string_view path, std::string_view fields) {
    return fmt::format("PUT /{} HTTP/1.1\r\nHost: h\r\n{}\r\n", path, fields);
  };
  const auto declared = [&](std::string_view path, size_t n) {
    return head(path, fmt::format("Content-Length: {}\r\n", n));
  };
  const auto chunk = [](std::string_view b) { return fmt::format("{:x}\r\n{}\r\n", b.size(), b); };
  struct Case {
    const char* name;
    std::function<std::vector<std::string>(const std::string& path)> sends;
    bool halfClose;
    std::vector<std::string> replies;  // in order
  };
  const std::string tail = big.substr(70000);
  const Case cases[] = {
      {"declared, sent whole", [&](auto& p) { return std::vector{declared(p, big.size()) + big}; }, false, {ok(big)}},
      {"declared, in pieces",
       [&](auto& p) {
         return std::vector{declared(p, big.size()), big.substr(0, 1000), big.substr(1000, 69000), tail};
       },
       false,
       {ok(big)}},
      {"chunked",
       [&](auto& p) {
         return std::vector{head(p, "Transfer-Encoding: chunked\r\n") + chunk(big.substr(0, 1)) +
                            chunk(big.substr(1, 69999)) + chunk(tail) + "0\r\n\r\n"};
       },
       false,
       {ok(big)}},
      {"a request pipelined behind a short body",
       [&](auto& p) { return std::vector{declared(p, 5) + "hello" + declared(p, big.size()) + big}; },
       false,
       {ok("hello"), ok(big)}},
      {"a request pipelined behind a chunked body",
       [&](auto& p) {
         return std::vector{head(p, "Transfer-Encoding: chunked\r\n") + chunk(big) + "0\r\n\r\n" + declared(p, 0)};
       },
       false,
       {ok(big), ok("")}},
      {"sent before its 100-continue",
       [&](auto& p) {
         return std::vector{head(p, fmt::format("Content-Length: {}\r\nExpect: 100-continue\r\n", big.size())) + big};
       },
       false,
       {"HTTP/1.1 100 Continue\r\n\r\n", ok(big)}},
      {"longer than declared",
       [&](auto& p) { return std::vector{declared(p, 5) + "hello" + "not a request\r\n\r\n"}; },
       false,
       {ok("hello"), "HTTP/1.1 400"}},
      {"ended before its length",
       [&](auto& p) { return std::vector{declared(p, big.size()) + big.substr(0, 70000)}; },
       true,
       {"failed after 70000"}},
  };
  for (size_t readerSize : {size_t{13}, size_t{4093}, size_t{65536}, size_t{150000}}) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(fmt::format("{}, read {} at a time", tc.name, readerSize));
      Client c(s.addr());
      for (const auto& piece : tc.sends(std::to_string(readerSize))) c.Send(piece);
      if (tc.halfClose) c.HalfClose();
      for (const auto& want : tc.replies) {
        const std::string got = c.ReadUntil(want);
        EXPECT_TRUE(got.ends_with(want)) << "wanted " << want << ", got " << got;
      }
    }
  }
}

// Bytes held in blocks of at least kLargeBlock (counted by operator new at
// the end of the file): a connection's body buffer is one.
constexpr size_t kLargeBlock = size_t{16} * 1024;
std::atomic<int64_t> largeBytes{0};

// A client that stalls in its next request's head, behind a body that grew
// the connection's buffer, holds only the bytes it sent: not a read ahead's
// room each, for as long as the head may take.
TEST(HTTPServer, StalledNextHeadHoldsNoBodyBuffer) {
  ServerOptions o;
  o.Handler = [](http::ResponseWriter& w, http::Request& r) {
    std::vector<char> buf(size_t{64} * 1024);
    for (;;) {
      auto n = r.Body->Read(buf);
      if (!n || *n == 0) break;
    }
    (void)w.Write(std::string_view("done"));
  };
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"a short declared body", "PUT /o HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\nx"},
      {"a chunked body", "PUT /o HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n"},
      {"a body past a read ahead",
       "PUT /o HTTP/1.1\r\nHost: h\r\nContent-Length: 70000\r\n\r\n" + std::string(70000, 'b')},
  };
  constexpr int kClients = 32;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Running s(o);
    const int64_t before = largeBytes.load();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<Client>(s.addr()));
      clients.back()->Send(tc.request + "G");  // the next head's first byte
      EXPECT_NE(clients.back()->ReadUntil("0\r\n\r\n").find("done"), std::string::npos);
    }
    // The connections become idle after their replies went out.
    const int64_t bound = 4 * int64_t{kLargeBlock};
    for (int i = 0; i < 500 && largeBytes.load() - before >= bound; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LT(largeBytes.load() - before, bound) << "held by " << kClients << " stalled connections";
    // The byte kept is the start of the next request.
    clients[0]->Send("ET /o HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_NE(clients[0]->ReadUntil("0\r\n\r\n").find("HTTP/1.1 200"), std::string::npos);
  }
}

TEST(HTTPServer, UnreadBodyClosesTheConnection) {
  ServerOptions o;
  o.Handler = [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(403); };
  Running s(o);
  Client c(s.addr());
  c.Send("PUT /o HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nabc");
  auto reply = c.ReadUntil("\r\n\r\n");
  EXPECT_NE(reply.find("403"), std::string::npos);
  EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
}

// A request head whose body length is ambiguous could carry a second
// request past a proxy that frames it differently: it is refused and the
// connection ends before anything after it is read as a request.
TEST(HTTPServer, AmbiguousFramingIsRefused) {
  struct Case {
    const char* name;
    std::string head;
  };
  const Case cases[] = {
      {"coding other than chunked", "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n"},
      {"chunked not last", "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\n"},
      {"two lengths", "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nContent-Length: 3\r\n\r\n"},
      {"length list", "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 0, 3\r\n\r\n"},
      {"length then chunked", "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"chunked then length", "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n"},
      {"two hosts", "GET /a HTTP/1.1\r\nHost: h\r\nHost: other\r\n\r\n"},
      {"no host", "GET /a HTTP/1.1\r\n\r\n"},
  };
  std::mutex mu;
  std::vector<std::string> served;
  ServerOptions o;
  o.Handler = [&](http::ResponseWriter& w, http::Request& r) {
    {
      std::lock_guard lock(mu);
      served.push_back(r.URL.Path);
    }
    (void)w.Write(std::string_view("ok"));
  };
  Running s(o);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(s.addr());
    c.Send(tc.head + "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n");
    auto reply = c.ReadUntil("\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 ")) << reply;
    c.ReadUntil("\x01");  // to the end of the connection
    EXPECT_TRUE(c.ReadsEOF());
  }
  std::lock_guard lock(mu);
  EXPECT_TRUE(served.empty()) << served.size() << " served, first " << served.front();
}

TEST(HTTPServer, HeadBeyondTheLimitIsRefused) {
  ServerOptions o;
  o.MaxHeaderBytes = 4096;
  o.Handler = [](http::ResponseWriter& w, http::Request&) { (void)w.Write(std::string_view("ok")); };
  Running s(o);
  Client c(s.addr());
  c.Send("GET /a HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(8192, 'a') + "\r\n\r\n");
  EXPECT_TRUE(c.ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 431 "));
  c.ReadUntil("\x01");
  EXPECT_TRUE(c.ReadsEOF());
}

// A field longer than the parser can store is refused like any head that
// is too large, and the server goes on serving.
TEST(HTTPServer, FieldLongerThanTheParserHoldsIsRefused) {
  ServerOptions o;
  o.Handler = [](http::ResponseWriter& w, http::Request&) { (void)w.Write(std::string_view("ok")); };
  Running s(o);
  {
    Client c(s.addr());
    c.Send("GET /a HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n");
    EXPECT_TRUE(c.ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 431 "));
  }
  Client next(s.addr());
  next.Send("GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(next.ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 200 "));
}

// A chunk header has no length of its own: one that never ends must fail
// the body read instead of growing the connection's buffer without bound.
TEST(HTTPServer, EndlessChunkHeaderFailsTheBody) {
  std::promise<bool> failed;
  ServerOptions o;
  o.MaxHeaderBytes = 4096;
  o.Handler = [&](http::ResponseWriter&, http::Request& r) {
    char buf[64];
    for (;;) {
      auto n = r.Body->Read(buf);
      if (!n || *n == 0) {
        failed.set_value(!n);
        return;
      }
    }
  };
  Running s(o);
  Client c(s.addr());
  c.Send("PUT /o HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1;ext=");
  std::thread feed([&] {
    const std::string more(size_t{64} * 1024, 'e');
    for (int i = 0; i < 32; ++i) {
      if (::send(c.fd(), more.data(), more.size(), MSG_NOSIGNAL) <= 0) break;
    }
  });
  auto f = failed.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(f.get());
  ::shutdown(c.fd(), SHUT_RDWR);
  feed.join();
}

// A handler that declared a length and wrote less (a backend stream that
// failed halfway) must not leave the client waiting for the rest, nor let
// the next reply be read as the missing bytes; more than declared is cut.
TEST(HTTPServer, ReplyShorterOrLongerThanDeclared) {
  ServerOptions o;
  o.Handler = [](http::ResponseWriter& w, http::Request& r) {
    http::HeaderSet(w.Headers(), "Content-Length", "10");
    if (r.URL.Path == "/short") {
      (void)w.Write(std::string_view("abc"));
    } else {
      EXPECT_TRUE(w.Write(std::string_view("0123456789HTTP/1.1 200 OK\r\n\r\n")));
    }
  };
  Running s(o);
  {
    Client c(s.addr());
    c.Send("GET /short HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_NE(c.ReadUntil("abc").find("Content-Length: 10"), std::string::npos);
    EXPECT_TRUE(c.ReadsEOF());
  }
  {
    Client c(s.addr());
    c.Send("GET /long HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    auto reply = c.ReadUntil("\x01");
    EXPECT_TRUE(reply.ends_with("\r\n\r\n0123456789")) << reply;
  }
}

TEST(HTTPServer, BusyPoolAnswersSlowDown) {
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::promise<void> started;
  ServerOptions o;
  o.MaxWorkers = 1;
  o.MaxQueued = 0;
  o.Handler = [&](http::ResponseWriter& w, http::Request&) {
    started.set_value();
    gate.wait();
    (void)w.Write(std::string_view("done"));
  };
  Running s(o);
  Client busy(s.addr());
  busy.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  started.get_future().wait();
  const uint64_t countedBefore = httpStats().count("GET");
  Client refused(s.addr());
  refused.Send("GET /b/k HTTP/1.1\r\nHost: h\r\n\r\n");
  auto reply = refused.ReadUntil("</Error>");
  EXPECT_NE(reply.find("HTTP/1.1 503"), std::string::npos) << reply;
  EXPECT_NE(reply.find("<Code>SlowDown</Code>"), std::string::npos) << reply;
  EXPECT_TRUE(refused.ReadsEOF());
  // The refusal never reached a handler, yet the request statistics have it
  // (counted before the connection closed).
  EXPECT_EQ(httpStats().count("GET"), countedBefore + 1);
  release.set_value();
  EXPECT_NE(busy.ReadUntil("0\r\n\r\n").find("done"), std::string::npos);
}

// Past its workers a request waits in the queue and is served once one is
// free; past the queue it is answered SlowDown. The same holds for requests
// whose body is still arriving, past their share of the workers, while a
// complete request is served beside them.
TEST(HTTPServer, BusyWorkersQueueBeforeSlowDown) {
  struct Case {
    const char* name;
    size_t maxWorkers;
    size_t maxBodyWorkers;
    // The request that holds the only slot, and the one that must wait.
    std::string holder;
    std::string waiter;
    std::string holderRest;  // what lets the holder finish
    std::string waiterRest;
  };
  const std::vector<Case> cases = {
      {"complete requests", 1, 1, "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n", "GET /q HTTP/1.1\r\nHost: h\r\n\r\n", "",
       ""},
      {"bodies past their share", 2, 1, "PUT /b HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n<",
       "PUT /q HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n<", ">", ">"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> release;
    auto gate = release.get_future().share();
    std::promise<void> started;
    std::atomic<bool> first{true};
    ServerOptions o;
    o.MaxWorkers = c.maxWorkers;
    o.MaxBodyWorkers = c.maxBodyWorkers;
    o.MaxQueued = 1;
    o.Handler = [&](http::ResponseWriter& w, http::Request& r) {
      if (r.Method == "GET" && r.URL.Path == "/k") return (void)w.Write(std::string_view("free"));
      if (first.exchange(false)) {
        started.set_value();
        gate.wait();
      }
      auto all = io::ReadAll(*r.Body);
      (void)w.Write(fmt::format("{} {}", r.URL.Path, all ? all->size() : 0));
    };
    Running s(o);
    Client holder(s.addr());
    holder.Send(c.holder);
    started.get_future().wait();
    Client waiter(s.addr());
    waiter.Send(c.waiter);
    // Time for the waiter to take the one place in the queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Client refused(s.addr());
    refused.Send(c.waiter);
    auto refusedReply = refused.ReadUntil("</Error>");
    EXPECT_NE(refusedReply.find("HTTP/1.1 503"), std::string::npos) << refusedReply;
    EXPECT_NE(refusedReply.find("<Code>SlowDown</Code>"), std::string::npos) << refusedReply;
    if (c.maxWorkers > 1) {
      Client other(s.addr());
      other.Send("GET /k HTTP/1.1\r\nHost: h\r\n\r\n");
      EXPECT_NE(other.ReadUntil("0\r\n\r\n").find("free"), std::string::npos);
    }
    if (!c.waiterRest.empty()) waiter.Send(c.waiterRest);
    if (!c.holderRest.empty()) holder.Send(c.holderRest);
    release.set_value();
    EXPECT_NE(holder.ReadUntil("0\r\n\r\n").find("HTTP/1.1 200"), std::string::npos);
    auto waited = waiter.ReadUntil("0\r\n\r\n");
    EXPECT_NE(waited.find("HTTP/1.1 200"), std::string::npos) << waited;
    EXPECT_NE(waited.find("/q"), std::string::npos) << waited;
  }
}

// A client that hangs up ends the request's context, also after it has
// half-closed; a half-close alone is no hang-up (next test).
TEST(HTTPServer, DisconnectEndsTheRequestContext) {
  for (bool halfClosedFirst : {false, true}) {
    SCOPED_TRACE(halfClosedFirst);
    std::promise<Error> ended;
    std::promise<void> started;
    ServerOptions o;
    o.Handler = [&](http::ResponseWriter&, http::Request& r) {
      started.set_value();
      // A handler blocked on a backend waits on its context.
      bool done = r.Ctx.WaitFor(std::chrono::seconds(10));
      ended.set_value(done ? r.Ctx.Err() : errors::New("not ended"));
    };
    Running s(o);
    {
      Client c(s.addr());
      c.Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n");
      if (halfClosedFirst) c.HalfClose();
      started.get_future().wait();
      if (halfClosedFirst) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      c.Abort();
    }
    auto f = ended.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(errors::Is(f.get(), ErrCanceled));
  }
}

// A connection idle after its reply, or sending a head, for ReadTimeout is
// closed; a request that runs longer than that is not cut, and its
// connection serves the next request before it idles out too.
TEST(HTTPServer, IdleConnectionsAndSlowHeadsEndAfterTheReadTimeout) {
  ServerOptions o;
  o.ReadTimeout = std::chrono::seconds(1);
  o.Handler = [](http::ResponseWriter& w, http::Request& r) {
    if (r.URL.Path == "/slow") std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    http::HeaderSet(w.Headers(), "Content-Length", "4");
    (void)w.Write("done");
  };
  Running s(o);
  struct Case {
    std::string name;
    std::vector<std::string> requests;  // each answered before the next
    std::string rest;                   // sent last, never completed
  } cases[] = {
      {"idle after a reply", {"GET /a HTTP/1.1\r\nHost: h\r\n\r\n"}, ""},
      {"a head that never ends", {}, "GET /a HTTP/1.1\r\nHost:"},
      {"a request longer than the timeout, then another",
       {"GET /slow HTTP/1.1\r\nHost: h\r\n\r\n", "GET /a HTTP/1.1\r\nHost: h\r\n\r\n"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(s.addr());
    for (const std::string& r : c.requests) {
      client.Send(r);
      const std::string reply = client.ReadUntil("done");
      EXPECT_NE(reply.find("HTTP/1.1 200 OK"), std::string::npos) << reply;
      EXPECT_EQ(reply.find("Connection: close"), std::string::npos) << reply;
    }
    if (!c.rest.empty()) client.Send(c.rest);
    // The client's own receive timeout (10 s) bounds the wait.
    EXPECT_TRUE(client.ReadsEOF());
  }
}

// shutdown(SHUT_WR) after a whole request (with or without a body) says
// the client has nothing more to send, not that it left.
TEST(HTTPServer, HalfCloseAfterACompleteRequestGetsItsReply) {
  ServerOptions o;
  o.Handler = [](http::ResponseWriter& w, http::Request& r) {
    auto body = io::ReadAll(*r.Body);
    if (r.Ctx.WaitFor(std::chrono::milliseconds(300))) {
      w.WriteHeader(499);
      return;
    }
    (void)w.Write("served:" + body.value_or(""));
  };
  Running s(o);
  for (std::string request :
       {"GET /g HTTP/1.1\r\nHost: h\r\n\r\n", "PUT /p HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nbody"}) {
    Client c(s.addr());
    c.Send(request);
    c.HalfClose();
    auto reply = c.ReadUntil("0\r\n\r\n");
    EXPECT_NE(reply.find("HTTP/1.1 200 OK"), std::string::npos) << reply;
    EXPECT_NE(reply.find("served:"), std::string::npos) << reply;
  }
}

// Reads the body to its end: the reply says how many bytes, or 500 when a
// read failed (the server must then answer RequestTimeout instead).
void readWholeBody(http::ResponseWriter& w, http::Request& r) {
  auto all = io::ReadAll(*r.Body);
  if (!all) {
    w.WriteHeader(500);
    (void)w.Write(std::string_view("handler saw a failed read"));
    return;
  }
  (void)w.Write(fmt::format("got {}", all->size()));
}

// A body that stalls, or that trickles in below the floor rate after the
// grace period, ends its request with 400 RequestTimeout and frees the
// worker; a slow body above the floor is served.
TEST(HTTPServer, StalledOrTricklingBodiesAreCut) {
  struct Case {
    const char* name;
    std::chrono::milliseconds readTimeout, grace;
    size_t minRate;
    size_t chunk;  // bytes sent every 50 ms, 0: none after the first
    bool cut;
  };
  const Case cases[] = {
      {"stalled", std::chrono::milliseconds(300), std::chrono::seconds(30), 0, 0, true},
      {"trickling", std::chrono::seconds(30), std::chrono::milliseconds(300), 1000, 1, true},
      // The body takes a second, past the grace period; the floor it is held
      // to stays far below its rate even when this machine delays the feed.
      {"slow but above the floor", std::chrono::seconds(30), std::chrono::milliseconds(500), 100, 20, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ServerOptions o;
    o.BodyReadTimeout = tc.readTimeout;
    o.BodyGracePeriod = tc.grace;
    o.BodyMinRate = tc.minRate;
    o.Handler = readWholeBody;
    Running s(o);
    Client c(s.addr());
    const size_t total = 400;
    c.Send(fmt::format("POST /b?delete HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n\r\nx", total));
    auto began = std::chrono::steady_clock::now();
    std::atomic<bool> stop{false};
    std::thread feed([&] {
      size_t sent = 1;
      while (!stop && tc.chunk > 0 && sent < total) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        size_t n = std::min(tc.chunk, total - sent);
        if (::send(c.fd(), std::string(n, 'x').data(), n, MSG_NOSIGNAL) <= 0) break;
        sent += n;
      }
    });
    auto reply = c.ReadUntil(tc.cut ? "</Error>" : "0\r\n\r\n");
    stop = true;
    feed.join();
    if (tc.cut) {
      EXPECT_NE(reply.find("HTTP/1.1 400"), std::string::npos) << reply;
      EXPECT_NE(reply.find("<Code>RequestTimeout</Code>"), std::string::npos) << reply;
      EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
      const size_t length = reply.find("Content-Length:");
      EXPECT_EQ(reply.find("Content-Length:", length + 1), std::string::npos) << "framed once: " << reply;
      EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
      // The worker is free again.
      for (int i = 0; i < 100 && s.server().RequestCount() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_EQ(s.server().RequestCount(), 0);
    } else {
      EXPECT_NE(reply.find("got 400"), std::string::npos) << reply;
    }
  }
}

// A client that asks for a large reply and then reads nothing holds its
// worker only until a write has made no progress for WriteTimeout: the
// write fails, the handler ends and the worker serves the next client.
TEST(HTTPServer, ReaderThatStopsReadingFreesTheWorker) {
  std::promise<Error> ended;
  ServerOptions o;
  o.WriteTimeout = std::chrono::seconds(1);
  o.MaxWorkers = 1;
  o.Handler = [&](http::ResponseWriter& w, http::Request& r) {
    if (r.URL.Path != "/large") {
      (void)w.Write(std::string_view("small"));
      return;
    }
    // Far more than the socket buffers of both sides hold.
    const std::string block(1 << 20, 'x');
    Error err;
    for (int i = 0; i < 512 && !err; ++i) err = w.Write(block);
    ended.set_value(err);
  };
  Running s(o);
  Client stalled(s.addr());
  int small = 4096;
  ::setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  stalled.Send("GET /large HTTP/1.1\r\nHost: h\r\n\r\n");
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the write never gave up";
  EXPECT_TRUE(f.get()) << "a write to a reader that stopped reading must fail";
  for (int i = 0; i < 100 && s.server().RequestCount() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(s.server().RequestCount(), 0);
  Client next(s.addr());
  next.Send("GET /small HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  auto reply = next.ReadUntil("0\r\n\r\n");
  EXPECT_NE(reply.find("HTTP/1.1 200 OK"), std::string::npos) << reply;
  EXPECT_NE(reply.find("small"), std::string::npos) << reply;
}

// Thousands of clients that start a body and send nothing more hold only
// the body share of the workers: requests that are complete are served,
// not answered SlowDown.
TEST(HTTPServer, SlowBodyFloodLeavesWorkersForOthers) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  const size_t flood = 2000;
  if (lim.rlim_cur < 2 * flood + 200) GTEST_SKIP() << "needs " << 2 * flood + 200 << " descriptors";

  ServerOptions o;
  o.MaxWorkers = 256;
  o.Handler = [](http::ResponseWriter& w, http::Request& r) {
    if (r.Method == "GET") {
      (void)w.Write(std::string_view("normal"));
      return;
    }
    readWholeBody(w, r);
  };
  Running s(o);
  std::vector<std::unique_ptr<Client>> slow;
  slow.reserve(flood);
  for (size_t i = 0; i < flood; ++i) {
    slow.push_back(std::make_unique<Client>(s.addr()));
    ASSERT_TRUE(slow.back()->ok()) << i;
    slow.back()->Send("POST /default?delete HTTP/1.1\r\nHost: h\r\nContent-Length: 8000\r\n\r\n<");
  }
  // Every slow request has reached the server (served or refused).
  int32_t last = -1;
  for (int i = 0; i < 100 && s.server().RequestCount() != last; ++i) {
    last = s.server().RequestCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GT(last, 0);
  for (int i = 0; i < 20; ++i) {
    Client c(s.addr());
    c.Send("GET /default/k HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    auto reply = c.ReadUntil("0\r\n\r\n");
    EXPECT_NE(reply.find("HTTP/1.1 200 OK"), std::string::npos) << i << ": " << reply;
    EXPECT_NE(reply.find("normal"), std::string::npos) << i;
  }
  for (auto& c : slow) c->Abort();
}

TEST(HTTPServer, ShutdownWaitsForRequestsAndRefusesASecondCall) {
  Server unstarted(ServerOptions{.Addr = "127.0.0.1:0", .Handler = {}});
  EXPECT_EQ(unstarted.Shutdown(), errHTTPServerNotInitialized);

  std::promise<void> started;
  ServerOptions o;
  o.ShutdownTimeout = std::chrono::milliseconds(1500);
  o.Handler = [&](http::ResponseWriter& w, http::Request& r) {
    if (r.URL.Path == "/slow") {
      started.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
    }
    (void)w.Write(std::string_view("ok"));
  };
  Running s(o);
  Client idle(s.addr());
  idle.Send("GET /fast HTTP/1.1\r\nHost: h\r\n\r\n");
  idle.ReadUntil("0\r\n\r\n");
  Client c(s.addr());
  c.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  started.get_future().wait();
  auto second = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return s.server().Shutdown();
  });
  EXPECT_FALSE(s.Stop());
  EXPECT_EQ(second.get(), errServerInShutdown);
  // The request in flight finished; the idle connection was closed.
  EXPECT_NE(c.ReadUntil("0\r\n\r\n").find("ok"), std::string::npos);
  EXPECT_TRUE(idle.ReadsEOF());
}

TEST(HTTPServer, ShutdownTimesOutOnARequestThatDoesNotEnd) {
  std::promise<void> started;
  ServerOptions o;
  o.ShutdownTimeout = std::chrono::milliseconds(1000);
  o.Handler = [&](http::ResponseWriter&, http::Request& r) {
    started.set_value();
    r.Ctx.Wait();  // ends only when the server gives up on it
  };
  Running s(o);
  Client c(s.addr());
  c.Send("GET /forever HTTP/1.1\r\nHost: h\r\n\r\n");
  started.get_future().wait();
  EXPECT_EQ(s.Stop(), errShutdownTimedOut);
}

// A worker that lets go of its connection only after shutdown has given up on
// it still reaches the event loop: Start returns and the server can be
// destroyed.
TEST(HTTPServer, RequestEndingAfterShutdownGaveUpReleasesTheServer) {
  std::promise<void> started;
  std::promise<void> release;
  auto gate = release.get_future().share();
  ServerOptions o;
  o.ShutdownTimeout = std::chrono::milliseconds(600);
  o.Handler = [&](http::ResponseWriter& w, http::Request&) {
    (void)w.Write(std::string_view("partial"));
    started.set_value();
    gate.wait();  // ignores its context
  };
  Running s(o);
  Client c(s.addr());
  c.Send("GET /stuck HTTP/1.1\r\nHost: h\r\n\r\n");
  started.get_future().wait();
  EXPECT_EQ(s.Stop(), errShutdownTimedOut);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the loop has nothing left to do
  release.set_value();
  ASSERT_TRUE(s.Ended(std::chrono::seconds(10)));
}

// A websocket hand-over asked only after shutdown gave up on its request
// still gets an answer: the event loop it waits on keeps running while a
// request is served (the request holds it), finds the connection closed,
// and the upgrade fails instead of waiting for ever.
TEST(HTTPServer, UpgradeAfterShutdownGaveUpFailsAtOnce) {
  std::promise<void> started;
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::promise<Result<std::shared_ptr<http::WebSocketConn>>> upgraded;
  ServerOptions o;
  o.ShutdownTimeout = std::chrono::milliseconds(600);
  o.Handler = [&](http::ResponseWriter& w, http::Request&) {
    started.set_value();
    gate.wait();  // ignores its context
    upgraded.set_value(http::UpgradeWebSocket(w, std::chrono::seconds(5)));
  };
  Running s(o);
  Client c(s.addr());
  c.Send(
      "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  started.get_future().wait();
  EXPECT_EQ(s.Stop(), errShutdownTimedOut);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the loop has nothing else left to do
  release.set_value();
  auto answer = upgraded.get_future();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the hand-over never returned";
  EXPECT_FALSE(answer.get().has_value());
  EXPECT_TRUE(c.ReadsEOF()) << "no handshake reply after shutdown";
  ASSERT_TRUE(s.Ended(std::chrono::seconds(10)));
}

TEST(HTTPServer, ListenFailureIsReturned) {
  Running first(ServerOptions{.Handler = [](http::ResponseWriter&, http::Request&) {}});
  Server second(ServerOptions{.Addr = first.addr(), .Handler = {}});
  Error err = second.Start();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("listen tcp"), std::string::npos) << err.Message();
}

TEST(PlainHTTPOnTLSPort, Replies) {
  EXPECT_EQ(plainHTTPOnTLSReply(true, "/", "Mozilla/5.0", "h:9090"),
            "HTTP/1.0 301 Moved Permanently\r\nLocation: https://h:9090\r\n\r\n");
  const std::string forbidden = "HTTP/1.1 403 Forbidden\r\n\r\nSSL required";
  EXPECT_EQ(forbidden.size(), 38u);
  EXPECT_EQ(plainHTTPOnTLSReply(true, "/x", "Mozilla/5.0", "h"), forbidden);
  EXPECT_EQ(plainHTTPOnTLSReply(true, "/", "curl/8", "h"), forbidden);
  EXPECT_EQ(plainHTTPOnTLSReply(false, "", "", ""), forbidden);
  for (unsigned char c : std::string("GHPDCOT")) EXPECT_TRUE(isPlainHTTPFirstByte(c));
  EXPECT_FALSE(isPlainHTTPFirstByte(0x16));  // a TLS handshake record
  EXPECT_FALSE(isPlainHTTPFirstByte('g'));
}

}  // namespace
}  // namespace vorerero::cmd

// Counts the bytes of large blocks for the test above; otherwise the
// ordinary allocator. Replaced with its operator delete, so that a
// sanitiser's allocator sees malloc and free paired.
[[gnu::noinline]] void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  const size_t got = ::malloc_usable_size(p);
  if (got >= vorerero::cmd::kLargeBlock) vorerero::cmd::largeBytes.fetch_add(int64_t(got));
  return p;
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  if (!p) return;
  const size_t got = ::malloc_usable_size(p);
  if (got >= vorerero::cmd::kLargeBlock) vorerero::cmd::largeBytes.fetch_sub(int64_t(got));
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
