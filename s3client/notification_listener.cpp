/*
 * Listens for notifications over a long-running GET and hands each decoded line to the consumer
 * through an event channel. Start puts a listenerTask on its own thread, and that task starts a
 * second one, the retry timer, whose numbers pace the connections. A stream that ends, breaks or
 * holds an undecodable line leads to another attempt, while a failed request or a status other
 * than 200 ends the listener after its error is delivered. Ending the listener's context stops
 * both threads.
 */
#include "s3client/notification_listener.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>

#include "s3client/operation_helpers.h"
#include "s3client/pkg/s3utils/utils.h"

namespace s3client {

namespace {

using notification::Info;
using std::chrono::nanoseconds;
namespace errors = vorerero::errors;

// The read buffer of a listener: the longest line, with its line end.
constexpr size_t kListenBufferSize = 4 << 20;

ErrorResponse errAPINotSupported(std::string message) {
  return {.Code = "APINotSupported", .Message = std::move(message), .RequestID = "dezod", .StatusCode = 501};
}

// Lines of a reply body through a fixed buffer: a line ends at "\n", a
// "\r" before it is dropped, the last line may lack its end.
class lineReader {
 public:
  // Keeps references only. The buffer belongs to the caller, so one allocation serves all
  // attempts, and both arguments must outlive the reader.
  lineReader(vorerero::io::Reader& r, std::vector<char>& buf) : r_(r), buf_(buf) {}

  // The next line (valid until the next call), nullopt at the end of the
  // stream, or the read error (a line too long for the buffer included).
  Result<std::optional<std::string_view>> Next() {
    while (true) {
      char* begin = buf_.data() + start_;
      // With "ab\r\ncd" buffered, the first call returns "ab" and sets start_ to 4. The next call
      // finds no line end, moves "cd" to the front and reads more behind it.
      if (char* nl = static_cast<char*>(std::memchr(begin, '\n', end_ - start_))) {
        start_ = static_cast<size_t>(nl - buf_.data()) + 1;
        return trimCR(std::string_view(begin, static_cast<size_t>(nl - begin)));
      }
      if (eof_) {
        // An unfinished last line is returned once; start_ then equals end_, so the following call
        // reports the end.
        if (start_ == end_) return std::optional<std::string_view>();
        std::string_view last(begin, end_ - start_);
        start_ = end_;
        return trimCR(last);
      }
      // Moves the unfinished line to the front so that it can use the whole buffer. This
      // overwrites the line returned before, which is why a line is valid only until the next
      // call.
      if (start_ > 0) {
        std::memmove(buf_.data(), begin, end_ - start_);
        end_ -= start_;
        start_ = 0;
      }
      // After the move, a full buffer means that one unfinished line fills it. Reading on would
      // pass an empty span, and a result of 0 bytes would look like the end of the stream.
      if (end_ == buf_.size()) {
        return vorerero::Unexpected(errors::Errorf("notification line too long: more than {} bytes", buf_.size()));
      }
      VORERERO_TRY(size_t n, r_.Read(std::span(buf_.data() + end_, buf_.size() - end_)));
      if (n == 0) eof_ = true;
      end_ += n;
    }
  }

 private:
  static std::optional<std::string_view> trimCR(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  }

  vorerero::io::Reader& r_;
  std::vector<char>& buf_;
  // The unread bytes are those from start_ up to, but not including, end_; start_ <= end_ <=
  // buf_.size() holds throughout.
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

bool isBlank(std::string_view line) { return line.find_first_not_of(" \t") == std::string_view::npos; }

http::Values listenQuery(const std::string& prefix, const std::string& suffix, const std::vector<std::string>& events) {
  http::Values q;
  if (!events.empty()) q["events"] = events;
  q["prefix"] = {prefix};
  q["suffix"] = {suffix};
  return q;
}

// The listener task: owns the event channel's writing side, the response of
// the current attempt and the timer.
class listenerTask {
 public:
  listenerTask(Client c, Context ctx, std::string bucket, http::Values query,
               std::shared_ptr<vorerero::Chan<Info>> events, listenSettings settings)
      : c_(std::move(c)),
        ctx_(std::move(ctx)),
        bucket_(std::move(bucket)),
        query_(std::move(query)),
        events_(std::move(events)),
        settings_(std::move(settings)) {}

  void Run() {
    run();
    // The order of the end: the timer, then the channel, so a consumer that
    // sees the channel closed knows both tasks are gone.
    if (stopTimer_) stopTimer_();
    // The timer thread may be in its sleep or in a Send that nobody receives, so it can be joined
    // only after the stop above. If run() returned before the timer was made, there is nothing to
    // join.
    if (timer_.task.joinable()) timer_.task.join();
    events_->Close();
  }

 private:
  // False when the context ended before the consumer took it.
  bool deliver(Info info) { return !events_->Send(std::move(info), ctx_); }
  bool deliverError(Error err) { return deliver(Info{.Err = std::move(err)}); }

  void run() {
    // ListenNotification passes an empty bucket to listen without naming one, so only a given name
    // is checked.
    if (!bucket_.empty()) {
      if (Error err = s3utils::CheckValidBucketName(bucket_)) {
        (void)deliverError(err);
        return;
      }
    }
    const http::URL endpoint = c_.EndpointURL();
    if (s3utils::IsAmazonEndpoint(endpoint) || s3utils::IsGoogleEndpoint(endpoint)) {
      (void)deliverError(
          errAPINotSupported("Listening for bucket notification is specific only to `dezod` server endpoints"));
      return;
    }
    // The timer gets a child context, so it can be stopped when the attempts end while ctx_ is
    // still live.
    auto [done, stop] = Context::WithCancel(ctx_);
    stopTimer_ = std::move(stop);
    timer_ =
        newRetryTimerContinous(settings_.unit, settings_.cap, settings_.jitter, done, c_.random(), settings_.sleep);
    std::vector<char> buf(kListenBufferSize);
    // Each number received allows one connection; its value is not used here.
    while (timer_.attempts->Recv(ctx_)) {
      if (!attempt(buf)) return;
    }
  }

  // One connection; false when the listener ends.
  bool attempt(std::vector<char>& buf) {
    requestMetadata m;
    m.BucketName = bucket_;
    m.QueryValues = query_;
    m.ContentSHA256Hex = emptySHA256Hex();
    auto resp = c_.executeMethod(ctx_, "GET", m);
    if (!resp) {
      (void)deliverError(resp.error());
      return false;
    }
    // The stream need not end: it is closed, never drained.
    struct closer {
      http::Response& r;
      ~closer() { (void)r.Body->Close(); }
    } closeBody{*resp};
    if (resp->StatusCode != 200) {
      (void)deliverError(httpRespToErrorResponse(&*resp, bucket_, ""));
      return false;
    }
    lineReader lines(*resp->Body, buf);
    while (true) {
      auto line = lines.Next();
      // True from deliverError means that the consumer took the error, and the listener then
      // connects again. It is false only when the context ended, which ends the listener.
      if (!line) return deliverError(line.error());
      // A stream that simply ends is not reported to the consumer; the next attempt follows.
      if (!*line) return true;
      // Blank lines are the server's keep-alives.
      if (isBlank(**line)) continue;
      auto info = notification::DecodeInfo(**line);
      if (!info) return deliverError(info.error());
      if (!deliver(std::move(*info))) return false;
    }
  }

  Client c_;
  Context ctx_;
  std::string bucket_;
  http::Values query_;
  std::shared_ptr<vorerero::Chan<Info>> events_;
  listenSettings settings_;
  vorerero::CancelFunc stopTimer_;
  retryTimer timer_;
};

}  // namespace

struct listenerStarter {
  static std::unique_ptr<NotificationListener> Start(const Client& c, const Context& ctx, const std::string& bucket,
                                                     http::Values query, const listenSettings& settings) {
    auto l = std::make_unique<NotificationListener>();
    // Derived from ctx, so the task ends both through Stop, which calls cancel_, and with the
    // caller's own context.
    auto [listenCtx, cancel] = Context::WithCancel(ctx);
    l->cancel_ = std::move(cancel);
    l->task_ = std::jthread([task = listenerTask(c.taskCopy(), listenCtx, bucket, std::move(query), l->events_,
                                                 settings)]() mutable { task.Run(); });
    return l;
  }
};

// Cancelling has to come before the join, since a listener with a live stream would otherwise keep
// the join waiting. After a first Stop there is no thread left to join.
void NotificationListener::Stop() {
  if (cancel_) cancel_();
  if (task_.joinable()) task_.join();
}

// The delay doubles with each attempt up to cap, and jitter then takes off a random share. With
// unit 1 s and cap 30 s, attempt 3 gives 8 s, and attempt 5 gives 30 s in place of 32 s. A jitter
// of 0.5 puts attempt 3 between 4 s and 8 s. The attempt must not be negative, as it becomes a
// shift count.
nanoseconds retryDelay(int64_t attempt, nanoseconds unit, nanoseconds cap, double jitter, lockedRandSource& random) {
  jitter = std::clamp(jitter, 0.0, 1.0);
  // Keeps the shift count small however long the listener runs; shifting a 64-bit value by 64 or
  // more is undefined.
  const int64_t e = std::min<int64_t>(attempt, 30);
  // unit * 2^e, saturating at cap (also when the product would overflow).
  int64_t d = cap.count();
  if (unit.count() <= (cap.count() >> e)) d = std::min(unit.count() << e, cap.count());
  if (jitter == 0) return nanoseconds(d);
  // Dividing by 2^63 scales the random value to a fraction between 0 and 1.
  const double f = static_cast<double>(random.Int63()) / 9223372036854775808.0;
  return nanoseconds(d - static_cast<int64_t>(f * static_cast<double>(d) * jitter));
}

retryTimer newRetryTimerContinous(nanoseconds unit, nanoseconds cap, double jitter, const Context& done,
                                  lockedRandSource& random, retrySleeper sleep) {
  // With capacity 0, Send waits for the receiver, so a delay starts when the previous number is
  // taken and not when its connection ends. A connection that outlasts the delay is followed by
  // the next one at once.
  auto attempts = std::make_shared<vorerero::Chan<int64_t>>(0);
  if (!sleep) sleep = [](const Context& d, nanoseconds n) { (void)d.WaitFor(n); };
  // The random source is captured by reference, so it must live until this thread has been joined.
  std::jthread task([attempts, unit, cap, jitter, done, &random, sleep = std::move(sleep)] {
    // Number 0 goes out without a delay. The count is not reset after a connection that worked, so
    // the delays keep growing towards cap.
    for (int64_t n = 0;; ++n) {
      if (n > 0) sleep(done, retryDelay(n, unit, cap, jitter, random));
      // The sleep can return early when done ends, so the context is tested again before a number
      // is offered.
      if (done.Done() || attempts->Send(n, done)) break;
    }
    attempts->Close();
  });
  return {std::move(attempts), std::move(task)};
}

std::unique_ptr<NotificationListener> listenBucketNotification(const Client& c, const Context& ctx,
                                                               const std::string& bucket, const std::string& prefix,
                                                               const std::string& suffix,
                                                               const std::vector<std::string>& events,
                                                               const listenSettings& settings) {
  return listenerStarter::Start(c, ctx, bucket, listenQuery(prefix, suffix, events), settings);
}

std::unique_ptr<NotificationListener> Client::ListenBucketNotification(const Context& ctx, const std::string& bucket,
                                                                       const std::string& prefix,
                                                                       const std::string& suffix,
                                                                       const std::vector<std::string>& events) {
  return listenBucketNotification(*this, ctx, bucket, prefix, suffix, events, {});
}

std::unique_ptr<NotificationListener> Client::ListenNotification(const Context& ctx, const std::string& prefix,
                                                                 const std::string& suffix,
                                                                 const std::vector<std::string>& events) {
  return listenBucketNotification(*this, ctx, "", prefix, suffix, events, {});
}

}  // namespace s3client
