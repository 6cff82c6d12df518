// The websocket frames on Beast. Every operation is posted to the
// connection's executor, where Beast's stream is used (it is not safe
// across threads); deadlines are our own timers, which end the connection
// when they fire.
#include "cmd/server/websocket_stream.h"

#include <boost/asio.hpp>
#include <boost/asio/compose.hpp>
#include <boost/beast/websocket.hpp>

#include "pkg/base/error.h"

namespace vorerero::cmd {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

// Handed to the done of a write, ping or close that starts while another of the three is
// unfinished; the running one is not disturbed.
const Error errWriteInProgress = errors::New("websocket: a write is in progress");

// Only the message text survives, so a caller can't compare the result with a Beast error code.
Error wsError(const beast::error_code& ec) { return errors::Errorf("websocket: {}", ec.message()); }

using tlsStream = beast::ssl_stream<beast::tcp_stream>;

// The TLS stream as the websocket's next layer. Beast's own teardown hooks
// for ssl_stream (a friend declaration and its definition) are one function
// to g++ but two to clang, which finds the call ambiguous; this layer has
// hooks of its own, found first by argument-dependent lookup, that do what
// Beast's do: close_notify, then the TCP teardown.
class tlsLayer {
 public:
  using executor_type = tlsStream::executor_type;
  using next_layer_type = beast::tcp_stream;

  // The layer borrows the TLS stream, which must outlive it.
  explicit tlsLayer(tlsStream& s) : s_(&s) {}

  executor_type get_executor() noexcept { return s_->get_executor(); }
  next_layer_type& next_layer() noexcept { return s_->next_layer(); }
  tlsStream& tls() noexcept { return *s_; }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& b, Handler&& h) {
    return s_->async_read_some(b, std::forward<Handler>(h));
  }
  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& b, Handler&& h) {
    return s_->async_write_some(b, std::forward<Handler>(h));
  }

  template <class Handler>
  friend void async_teardown(beast::role_type role, tlsLayer& layer, Handler&& handler) {
    asio::async_compose<Handler, void(beast::error_code)>(teardownOp{layer, role}, handler, layer.tls());
  }

 private:
  // close_notify, then the socket's own teardown; the first failure wins.
  struct teardownOp {
    // Names the step last begun: each completion calls the operator again, and the step tells
    // which result ec carries.
    enum class step { start, shutDown, tornDown };

    teardownOp(tlsLayer& l, beast::role_type r) : layer(l), role(r) {}

    template <class Self>
    void operator()(Self& self, beast::error_code ec = {}) {
      switch (at) {
        case step::start:
          // The state moves away with self into the next operation, so the step must be set before
          // that call; set afterwards, the change would land in a moved-from object.
          at = step::shutDown;
          self.reset_cancellation_state(asio::enable_total_cancellation());
          layer.tls().async_shutdown(std::move(self));
          return;
        case step::shutDown: {
          at = step::tornDown;
          // The result is kept, not acted on: the TCP teardown runs even when close_notify failed.
          first = ec;
          using websocket::async_teardown;
          async_teardown(role, layer.next_layer(), std::move(self));
          return;
        }
        case step::tornDown:
          self.complete(first ? first : ec);
          return;
      }
    }

    tlsLayer& layer;
    beast::role_type role;
    step at = step::start;
    beast::error_code first;
  };

  tlsStream* s_;
};

// The websocket's next layer for a connection's stream: the TCP stream
// itself, or the TLS stream in the layer above.
template <class Stream>
struct wsLayer {
  using type = Stream&;
};
// The TLS case is held by value, built in place from the Stream& that wsConn passes; plain TCP is
// held as a reference. Either way the underlying stream belongs to someone else.
template <>
struct wsLayer<tlsStream> {
  using type = tlsLayer;
};

// Each pending operation captures a shared self, so the connection lives until its last callback
// is gone, while the deadline timers hold it only weakly. One read and one write-side operation
// may run together, each with its own timer.
template <class Stream>
class wsConn final : public http::WebSocketConn, public std::enable_shared_from_this<wsConn<Stream>> {
 public:
  wsConn(Stream& s, std::function<void()> closeConn)
      : ws_(s), closeConn_(std::move(closeConn)), readTimer_(ws_.get_executor()), writeTimer_(ws_.get_executor()) {}
  // Runs once the last reference is gone, when no operation can still be using the stream.
  // closeConn_ must hold a callable, since an empty one would throw out of the destructor.
  ~wsConn() override { closeConn_(); }

  void accept(const upgradeRequest& req, std::chrono::milliseconds timeout, acceptedWebSocket done) {
    websocket::stream_base::timeout t{};
    t.handshake_timeout = timeout;
    // Beast's idle timeout and pings stay off because each ReadMessage brings its own deadline.
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.auto_fragment(false);
    ws_.read_message_max(kDefaultReadLimit);
    // Clears any deadline left on the TCP stream, which would otherwise cut the websocket off
    // later.
    beast::get_lowest_layer(ws_).expires_never();
    auto self = this->shared_from_this();
    ws_.async_accept(req, [self, done = std::move(done)](beast::error_code ec) {
      if (ec) return done(Unexpected(wsError(ec)));
      done(std::shared_ptr<http::WebSocketConn>(self));
    });
  }

  // Delivers one whole message, text or binary alike. A message over limit or a missed deadline
  // arrives as an error. Only one read may be pending, since buf_ is shared with discard.
  void ReadMessage(size_t limit, std::chrono::milliseconds timeout,
                   std::function<void(Result<std::string>)> done) override {
    auto self = this->shared_from_this();
    asio::dispatch(ws_.get_executor(), [self, limit, timeout, done = std::move(done)]() mutable {
      self->ws_.read_message_max(limit);
      self->buf_.clear();
      self->arm(self->readTimer_, timeout);
      self->ws_.async_read(self->buf_, [self, done = std::move(done)](beast::error_code ec, size_t) {
        // Cancelled before done, because done may start the next ReadMessage, whose freshly armed
        // timer a later cancel would stop.
        self->readTimer_.cancel();
        if (ec) return done(Unexpected(wsError(ec)));
        done(beast::buffers_to_string(self->buf_.data()));
      });
    });
  }

  // Reads until a read fails, with no deadline, then calls gone once. The pending read also lets
  // Beast handle the peer's ping and close frames on a connection that otherwise only writes.
  void DiscardIncoming(size_t limit, std::function<void()> gone) override {
    auto self = this->shared_from_this();
    asio::dispatch(ws_.get_executor(), [self, limit, gone = std::move(gone)]() mutable {
      self->ws_.read_message_max(limit);
      self->discard(std::move(gone));
    });
  }

  void WriteText(std::shared_ptr<const std::string> text, std::chrono::milliseconds timeout, Done done) override {
    auto self = this->shared_from_this();
    asio::dispatch(ws_.get_executor(), [self, text = std::move(text), timeout, done = std::move(done)]() mutable {
      if (!self->beginWrite(timeout, done)) return;
      self->ws_.text(true);
      const std::string& bytes = *text;
      // The callback keeps its own copy of the text pointer, because the buffer only refers to the
      // bytes and they must stay until the write ends.
      self->ws_.async_write(asio::buffer(bytes), [self, text, done = std::move(done)](beast::error_code ec, size_t) {
        self->endWrite(ec, done);
      });
    });
  }

  void Ping(std::chrono::milliseconds timeout, Done done) override {
    auto self = this->shared_from_this();
    asio::dispatch(ws_.get_executor(), [self, timeout, done = std::move(done)]() mutable {
      if (!self->beginWrite(timeout, done)) return;
      // Completion means the ping was sent, not that a pong came back.
      self->ws_.async_ping({}, [self, done = std::move(done)](beast::error_code ec) { self->endWrite(ec, done); });
    });
  }

  void Close(uint16_t code, std::string reason, std::chrono::milliseconds timeout, Done done) override {
    auto self = this->shared_from_this();
    asio::dispatch(ws_.get_executor(),
                   [self, code, reason = std::move(reason), timeout, done = std::move(done)]() mutable {
                     if (!self->beginWrite(timeout, done)) return;
                     websocket::close_reason cr;
                     // Code 0 sends a close frame without code or reason: Close(0, "bye") drops
                     // "bye", while Close(1000, "bye") sends both.
                     if (code != 0) {
                       cr.code = code;
                       cr.reason = reason;
                     }
                     // Also waits for the peer's close frame, so the write timer bounds how long a
                     // silent peer can hold this up.
                     self->ws_.async_close(cr, [self, done = std::move(done)](beast::error_code ec) {
                       self->endWrite(ec, done);
                       self->Drop();
                     });
                   });
  }

  // Ends the connection without a close frame. Pending reads and writes then fail, and their
  // callbacks release the connection. Errors are ignored, so dropping an already closed socket
  // does nothing.
  void Drop() override {
    auto self = this->shared_from_this();
    asio::dispatch(ws_.get_executor(), [self] {
      beast::error_code ec;
      beast::get_lowest_layer(self->ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(self->ws_).socket().close(ec);
    });
  }

 private:
  static constexpr size_t kDefaultReadLimit = 4096;

  // A deadline that ends the connection: the operation it guards then fails.
  void arm(asio::steady_timer& t, std::chrono::milliseconds timeout) {
    // A shared pointer here would keep an abandoned connection, and its closeConn_, waiting until
    // the deadline.
    auto weak = this->weak_from_this();
    t.expires_after(timeout);
    t.async_wait([weak](beast::error_code ec) {
      // Cancelling or re-arming the timer ends the wait with an error, which must not drop the
      // connection.
      if (ec) return;
      if (auto self = weak.lock()) self->Drop();
    });
  }

  // Claims the single write slot, or reports the refusal through done and returns false. done is
  // taken by reference so the caller can still move it into its callback on success. Example: a
  // Ping during an unfinished WriteText gets errWriteInProgress at once, and the text's deadline
  // stays as it was.
  bool beginWrite(std::chrono::milliseconds timeout, Done& done) {
    if (writing_) {
      done(errWriteInProgress);
      return false;
    }
    writing_ = true;
    arm(writeTimer_, timeout);
    return true;
  }
  void endWrite(const beast::error_code& ec, const Done& done) {
    // The slot is freed before done runs, so done may start the next write directly; freed
    // afterwards, that write would be refused.
    writing_ = false;
    writeTimer_.cancel();
    done(ec ? wsError(ec) : Error{});
  }

  void discard(std::function<void()> gone) {
    auto self = this->shared_from_this();
    buf_.clear();
    ws_.async_read(buf_, [self, gone = std::move(gone)](beast::error_code ec, size_t) mutable {
      // The only way out of the loop; otherwise the next round clears buf_, so discarded messages
      // don't pile up.
      if (ec) return gone();
      self->discard(std::move(gone));
    });
  }

  // Must stay declared before the timers, whose initializers take their executor from it.
  websocket::stream<typename wsLayer<Stream>::type> ws_;
  std::function<void()> closeConn_;
  asio::steady_timer readTimer_;
  asio::steady_timer writeTimer_;
  beast::flat_buffer buf_;
  bool writing_ = false;  // executor only
};

}  // namespace

template <class Stream>
void AcceptWebSocket(Stream& stream, std::function<void()> closeConn, const upgradeRequest& req,
                     std::chrono::milliseconds timeout, acceptedWebSocket done) {
  // After this function returns, the accept callback holds the only reference. If the handshake
  // fails, the connection is destroyed after done has the error, unless something else still holds
  // it, and closeConn runs.
  auto c = std::make_shared<wsConn<Stream>>(stream, std::move(closeConn));
  c->accept(req, timeout, std::move(done));
}

// The template is defined in this source file, so other sources can link only against the two
// stream types instantiated here.
template void AcceptWebSocket(beast::tcp_stream&, std::function<void()>, const upgradeRequest&,
                              std::chrono::milliseconds, acceptedWebSocket);
template void AcceptWebSocket(beast::ssl_stream<beast::tcp_stream>&, std::function<void()>, const upgradeRequest&,
                              std::chrono::milliseconds, acceptedWebSocket);

}  // namespace vorerero::cmd
