/*
 * Extracts the host name and the ALPN list from raw connection bytes in two passes.
 * ParseClientHello strips the record headers and joins the fragments until the length in the
 * message header is reached, then parseBody walks the fields of the joined message. Running out of
 * bytes in the first pass means more are needed; in the second it means an invalid hello, because
 * the whole message is already there. Nothing is kept between calls, so a retry must pass the
 * connection's bytes from the start again.
 */
#include "cmd/server/client_hello.h"

#include <cstdint>
#include <optional>

namespace vorerero::cmd {

namespace {

// A cursor over bytes that fails instead of reading past the end.
class reader {
 public:
  explicit reader(std::string_view b) : b_(b) {}
  bool ok() const { return ok_; }
  bool empty() const { return b_.empty(); }
  // Big-endian: the bytes 01 02 give 258. A failed read also gives 0, so ok() has to tell the two
  // apart.
  uint32_t num(size_t width) {
    if (!take(width)) return 0;
    uint32_t v = 0;
    for (size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(last_[i]);
    return v;
  }
  // A field of n bytes.
  std::string_view bytes(size_t n) { return take(n) ? last_ : std::string_view(); }
  // A field whose length comes first in width bytes.
  std::string_view vec(size_t width) { return bytes(num(width)); }

 private:
  // Failure is sticky, so one ok() check covers a run of reads. A failed take leaves b_ as it was,
  // so a loop on empty() must also test ok() or it would not end.
  bool take(size_t n) {
    if (!ok_ || b_.size() < n) {
      ok_ = false;
      return false;
    }
    last_ = b_.substr(0, n);
    b_.remove_prefix(n);
    return true;
  }
  std::string_view b_;
  std::string_view last_;
  bool ok_ = true;
};

constexpr uint8_t kHandshakeRecord = 22;
constexpr uint8_t kClientHelloType = 1;
constexpr uint16_t kServerNameExt = 0;
constexpr uint16_t kALPNExt = 16;

bool parseBody(std::string_view body, ClientHello& out) {
  reader r(body);
  r.bytes(2 + 32);  // legacy version, random
  r.vec(1);         // session id
  r.vec(2);         // cipher suites
  r.vec(1);         // compression methods
  if (!r.ok()) return false;
  if (r.empty()) return true;  // no extensions
  reader exts(r.vec(2));
  if (!r.ok()) return false;
  while (!exts.empty()) {
    uint32_t type = exts.num(2);
    reader ext(exts.vec(2));
    if (!exts.ok()) return false;
    if (type == kServerNameExt) {
      reader names(ext.vec(2));
      while (!names.empty()) {
        uint32_t kind = names.num(1);
        std::string_view name = names.vec(2);
        if (!names.ok()) return false;
        // The first non-empty name of kind 0 wins; later ones are still parsed, so a bad length
        // among them fails the hello.
        if (kind == 0 && out.ServerName.empty()) out.ServerName = std::string(name);
      }
    } else if (type == kALPNExt) {
      reader protos(ext.vec(2));
      while (!protos.empty()) {
        std::string_view p = protos.vec(1);
        if (!protos.ok()) return false;
        out.ALPN.emplace_back(p);
      }
    }
    // When a list claims more than its extension holds, names or protos is empty and its loop is
    // skipped; this check catches that case.
    if (!ext.ok()) return false;
  }
  return true;
}

}  // namespace

ClientHello ParseClientHello(std::string_view bytes) {
  ClientHello out;
  std::string handshake;
  std::optional<size_t> want;  // the whole handshake message, header included
  reader records(bytes);
  while (!want || handshake.size() < *want) {
    if (records.empty()) return out;  // kNeedMore
    reader head(records.bytes(5));
    if (!records.ok()) return out;
    if (head.num(1) != kHandshakeRecord) return {.State = ClientHello::Status::kInvalid, .ServerName = {}, .ALPN = {}};
    head.num(2);
    size_t len = head.num(2);
    if (len == 0 || len > 16384 + 2048) return {.State = ClientHello::Status::kInvalid, .ServerName = {}, .ALPN = {}};
    std::string_view fragment = records.bytes(len);
    if (!records.ok()) return out;
    handshake.append(fragment);
    if (!want && handshake.size() >= 4) {
      reader h(handshake);
      if (h.num(1) != kClientHelloType) return {.State = ClientHello::Status::kInvalid, .ServerName = {}, .ALPN = {}};
      // Type and length take 4 bytes: 01 00 01 00 gives 4 + 256 = 260. An oversized claim is
      // refused here, before its bytes arrive.
      want = 4 + h.num(3);
      if (*want > kMaxClientHello) return {.State = ClientHello::Status::kInvalid, .ServerName = {}, .ALPN = {}};
    }
  }
  // The cut at *want keeps bytes that follow the hello in its last record out of the parse.
  if (!parseBody(std::string_view(handshake).substr(4, *want - 4), out)) {
    return {.State = ClientHello::Status::kInvalid, .ServerName = {}, .ALPN = {}};
  }
  out.State = ClientHello::Status::kComplete;
  return out;
}

}  // namespace vorerero::cmd
