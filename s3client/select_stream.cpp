/*
 * Decodes a select reply, a run of binary event-stream messages, and passes records and counters
 * to a sink. A message is an 8-byte prelude, the prelude's CRC, headers, payload and a closing
 * CRC, and decodeSelectStream must consume them exactly, since nothing else marks where the next
 * one starts. crcReader keeps the running sum that the CRC fields are compared with. Decoding
 * succeeds only at an "End" event; an error message, a failed check or a body that stops early
 * gives an error.
 */
#include "s3client/select_stream.h"

#include <fmt/format.h>
#include <zlib.h>

#include <array>
#include <map>
#include <string>

#include "pkg/base/ascii.h"
#include "s3client/xml_decoder.h"

namespace s3client {

namespace {

using vorerero::Error;
using vorerero::Result;
using vorerero::Unexpected;
namespace errors = vorerero::errors;
namespace io = vorerero::io;

// Reads through a running CRC-32 of everything it delivers.
class crcReader final : public io::Reader {
 public:
  explicit crcReader(io::Reader& r) : r_(r) {}
  Result<size_t> Read(std::span<char> buf) override {
    VORERERO_TRY(size_t n, r_.Read(buf));
    // zlib continues from the previous value, so the sum does not depend on how reads split the
    // bytes.
    crc_ = static_cast<uint32_t>(::crc32(crc_, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(n)));
    return n;
  }
  uint32_t Sum() const { return crc_; }
  void Reset() { crc_ = static_cast<uint32_t>(::crc32(0, nullptr, 0)); }

 private:
  io::Reader& r_;
  uint32_t crc_ = static_cast<uint32_t>(::crc32(0, nullptr, 0));
};

// Exactly buf.size() bytes; a body that ends first is a cut stream.
Error readExactly(io::Reader& r, std::span<char> buf) {
  auto n = io::ReadFull(r, buf);
  if (!n) return n.error();
  if (*n != buf.size()) return io::ErrUnexpectedEOF;
  return {};
}

uint32_t bigEndian32(const char* p) {
  // Without the unsigned cast, bytes from 0x80 up could be sign-extended. The bytes 00 00 01 02
  // give 258.
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
}

Error checkCRC(io::Reader& r, uint32_t expected) {
  std::array<char, 4> b{};
  VORERERO_RETURN_IF_ERROR(readExactly(r, b));
  if (const uint32_t got = bigEndian32(b.data()); got != expected) {
    return errors::Errorf("Checksum Mismatch, MessageCRC of 0x{:X} does not equal expected CRC of 0x{:X}", got,
                          expected);
  }
  return {};
}

// Header names in lower case (the leading ":" dropped); every value is text.
Result<std::map<std::string, std::string>> parseHeaders(std::string_view block) {
  std::map<std::string, std::string> out;
  const auto malformed = [] { return Unexpected(errors::New("select: malformed event-stream header block")); };
  while (!block.empty()) {
    const size_t nameLen = static_cast<unsigned char>(block[0]);
    // Room for the length byte, the name, the type byte and two bytes of value length. For
    // ":event-type" (11 bytes) with the value "End" that is 15; 13 are dropped, the length reads
    // 3, and 5 more end the entry at 18.
    if (block.size() < 1 + nameLen + 3) return malformed();
    std::string_view name = block.substr(1, nameLen);
    if (name.starts_with(':')) name.remove_prefix(1);
    block.remove_prefix(1 + nameLen + 1);  // the value type is not looked at
    const size_t valueLen = (size_t{static_cast<unsigned char>(block[0])} << 8) | static_cast<unsigned char>(block[1]);
    if (block.size() < 2 + valueLen) return malformed();
    out[vorerero::ascii::ToLower(name)] = std::string(block.substr(2, valueLen));
    block.remove_prefix(2 + valueLen);
  }
  return out;
}

std::string header(const std::map<std::string, std::string>& h, const char* name) {
  auto it = h.find(name);
  return it == h.end() ? "" : it->second;
}

Result<StatsMessage> decodeCounters(io::Reader& r, uint32_t len, const std::string& contentType,
                                    const char* eventType) {
  if (contentType != "text/xml") {
    return Unexpected(errors::Errorf("Unexpected content-type {} sent for event-type {}", contentType, eventType));
  }
  // Checked before the allocation below, because len comes from the stream.
  if (len > kMaxSelectStatsPayload) return Unexpected(errors::Errorf("select: {} payload of {} bytes", eventType, len));
  std::string payload(len, '\0');
  VORERERO_RETURN_IF_ERROR(readExactly(r, payload));
  pugi::xml_document doc;
  VORERERO_RETURN_IF_ERROR(xmlDecodeRoot(payload, doc, eventType));
  const pugi::xml_node root = doc.document_element();
  StatsMessage m;
  VORERERO_TRY(m.BytesScanned, childInt(root, "BytesScanned"));
  VORERERO_TRY(m.BytesProcessed, childInt(root, "BytesProcessed"));
  VORERERO_TRY(m.BytesReturned, childInt(root, "BytesReturned"));
  return m;
}

// Copies n bytes of r to w (a null w drops them) in pieces.
Error copyPayload(io::Reader& r, io::Writer* w, uint32_t n) {
  // Bounds the memory used, however large the payload: 150000 bytes go as 65536, 65536 and 18928.
  std::array<char, 64 << 10> buf;
  while (n > 0) {
    const size_t want = std::min<size_t>(n, buf.size());
    VORERERO_RETURN_IF_ERROR(readExactly(r, std::span(buf.data(), want)));
    if (w != nullptr) VORERERO_RETURN_IF_ERROR(w->Write(std::span<const char>(buf.data(), want)));
    n -= static_cast<uint32_t>(want);
  }
  return {};
}

}  // namespace

Error decodeSelectStream(io::Reader& body, const selectStreamSink& sink) {
  crcReader crc(body);
  while (true) {
    crc.Reset();
    std::array<char, 8> prelude{};
    // A body that ends between two messages fails here as well, since only "End" is a proper
    // finish.
    VORERERO_RETURN_IF_ERROR(readExactly(crc, prelude));
    const uint32_t total = bigEndian32(prelude.data());
    const uint32_t headersLen = bigEndian32(prelude.data() + 4);
    // The sum is taken before the CRC field is read. Reading the field through crc then adds its
    // four bytes, which the closing CRC covers too.
    VORERERO_RETURN_IF_ERROR(checkCRC(crc, crc.Sum()));
    // Checked before use: a hostile length must not underflow the payload.
    if (uint64_t{total} < uint64_t{headersLen} + 16) {
      return errors::Errorf("select: message of {} bytes cannot hold {} bytes of headers", total, headersLen);
    }
    if (headersLen > kMaxSelectHeaders) return errors::Errorf("select: header block of {} bytes", headersLen);
    // The 16 is the prelude plus two 4-byte CRCs: a total of 100 with 40 bytes of headers leaves
    // 44. The test above adds in 64 bits because a headersLen of 0xFFFFFFF8 plus 16 would wrap to
    // 8 in 32 bits.
    const uint32_t payloadLen = total - headersLen - 16;
    std::string block(headersLen, '\0');
    VORERERO_RETURN_IF_ERROR(readExactly(crc, block));
    VORERERO_TRY(const auto headers, parseHeaders(block));

    const std::string messageType = header(headers, "message-type");
    if (messageType == "error") {
      return errors::Errorf("{}:\"{}\"", header(headers, "error-code"), header(headers, "error-message"));
    }
    const std::string eventType = messageType == "event" ? header(headers, "event-type") : "";
    if (eventType == "End") return {};
    if (eventType == "Records") {
      // Pieces reach the sink before the closing CRC is compared, so a mismatch shows up as an
      // error after the data.
      VORERERO_RETURN_IF_ERROR(copyPayload(crc, sink.records, payloadLen));
    } else if (eventType == "Stats" || eventType == "Progress") {
      VORERERO_TRY(const StatsMessage m,
                   decodeCounters(crc, payloadLen, header(headers, "content-type"), eventType.c_str()));
      const auto& publish = eventType == "Stats" ? sink.onStats : sink.onProgress;
      if (publish) publish(m);
    } else {
      // "Cont" and events this client does not know: checked and skipped.
      VORERERO_RETURN_IF_ERROR(copyPayload(crc, nullptr, payloadLen));
    }
    // The closing CRC does not cover itself, so it is read from body directly. Each branch above
    // must have used up the whole payload, or these four bytes would be payload.
    VORERERO_RETURN_IF_ERROR(checkCRC(body, crc.Sum()));
  }
}

}  // namespace s3client
