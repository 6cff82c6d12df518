// The server's websocket over a connection's own stream (Boost.Beast),
// for http_server.cpp's hand-over only: no other file includes Beast.
#pragma once

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "pkg/http/websocket.h"

namespace vorerero::cmd {

using upgradeRequest = boost::beast::http::request<boost::beast::http::buffer_body>;
using acceptedWebSocket = std::function<void(Result<std::shared_ptr<http::WebSocketConn>>)>;

// Answers req's handshake on stream within timeout and gives the websocket
// over it; on a failed handshake (the stream has had its error reply) the
// error. closeConn ends the connection; it keeps the stream's owner alive,
// and runs once the websocket is done with the stream.
// REQUIRES: called on the stream's executor, no operation in progress on it.
template <class Stream>
void AcceptWebSocket(Stream& stream, std::function<void()> closeConn, const upgradeRequest& req,
                     std::chrono::milliseconds timeout, acceptedWebSocket done);

extern template void AcceptWebSocket(boost::beast::tcp_stream&, std::function<void()>, const upgradeRequest&,
                                     std::chrono::milliseconds, acceptedWebSocket);
extern template void AcceptWebSocket(boost::beast::ssl_stream<boost::beast::tcp_stream>&, std::function<void()>,
                                     const upgradeRequest&, std::chrono::milliseconds, acceptedWebSocket);

}  // namespace vorerero::cmd
