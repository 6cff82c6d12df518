// What the server needs of a TLS ClientHello before the handshake starts:
// the SNI host name and the ALPN protocols offered. Read from the bytes
// the connection has received so far, without consuming them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorerero::cmd {

struct ClientHello {
  enum class Status { kComplete, kNeedMore, kInvalid };
  Status State = Status::kNeedMore;
  std::string ServerName;  // "" when the hello names none
  std::vector<std::string> ALPN;
};

// bytes: the start of the connection (TLS records). A hello split over
// several records is joined; one larger than kMaxClientHello is invalid.
ClientHello ParseClientHello(std::string_view bytes);

inline constexpr size_t kMaxClientHello = size_t{32} * 1024;

}  // namespace vorerero::cmd
