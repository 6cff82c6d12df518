/*
 * Checks ParseClientHello against hellos produced by OpenSSL in memory, with no network or server.
 * clientHello makes the bytes, and splitRecords reframes them so that joining of records is
 * covered too. The first test reads complete hellos; the second separates input that is merely
 * short from input that is wrong.
 */
#include "cmd/server/client_hello.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

namespace vorerero::cmd {
namespace {

// The first flight of a real OpenSSL client.
std::string clientHello(const char* sni, const std::vector<std::string>& alpn) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  // ssl takes ownership of both BIOs, so SSL_free releases them and they are not freed by hand.
  SSL_set_bio(ssl, in, out);
  SSL_set_connect_state(ssl);
  if (sni != nullptr) SSL_set_tlsext_host_name(ssl, sni);
  std::string wire;
  // ALPN's wire form puts a length byte before each name: "http/1.1" becomes the byte 8 and then
  // its text.
  for (const auto& p : alpn) wire += static_cast<char>(p.size()) + p;
  if (!wire.empty()) SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()), wire.size());
  (void)SSL_do_handshake(ssl);
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  // data points into the memory of out, so the bytes are copied before SSL_free.
  std::string hello(data, static_cast<size_t>(n));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

// The same handshake message cut into two records.
std::string splitRecords(const std::string& hello, size_t at) {
  // Drops the 5-byte record header; each new record reuses its first three bytes, type and
  // version, and gets a length of its own.
  std::string body = hello.substr(5);
  auto record = [&](std::string_view frag) {
    std::string r = hello.substr(0, 3);
    r += static_cast<char>(frag.size() >> 8);
    r += static_cast<char>(frag.size() & 0xff);
    return r + std::string(frag);
  };
  return record(std::string_view(body).substr(0, at)) + record(std::string_view(body).substr(at));
}

TEST(ClientHello, ReadsTheServerNameAndALPN) {
  const std::string hello = clientHello("S3.Vorerero.Test", {"acme-tls/1", "http/1.1"});
  // The cut at 7 leaves the 4-byte message header and 3 bytes of body in the first record. The
  // trailing "xyz" must be ignored, as the message is complete before it.
  struct Case {
    std::string name;
    std::string bytes;
  } cases[] = {{"one record", hello}, {"two records", splitRecords(hello, 7)}, {"with what follows", hello + "xyz"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = ParseClientHello(c.bytes);
    ASSERT_EQ(h.State, ClientHello::Status::kComplete);
    EXPECT_EQ(h.ServerName, "S3.Vorerero.Test");
    EXPECT_EQ(h.ALPN, (std::vector<std::string>{"acme-tls/1", "http/1.1"}));
  }
  auto bare = ParseClientHello(clientHello(nullptr, {}));
  ASSERT_EQ(bare.State, ClientHello::Status::kComplete);
  EXPECT_EQ(bare.ServerName, "");
  EXPECT_TRUE(bare.ALPN.empty());
}

TEST(ClientHello, AnyPrefixNeedsMoreAndOtherBytesAreInvalid) {
  const std::string hello = splitRecords(clientHello("a.test", {"http/1.1"}), 30);
  // Stops one byte short of the full hello. The prefixes end inside both record headers, inside
  // both fragments and between the records.
  for (size_t n = 0; n < hello.size(); ++n) {
    ASSERT_EQ(ParseClientHello(hello.substr(0, n)).State, ClientHello::Status::kNeedMore) << n;
  }
  // Byte strings with zeros in them pass their size, since a plain literal would end at the first
  // zero. The oversized hello holds just a message header claiming 65536 bytes, which is enough to
  // refuse it.
  struct Case {
    std::string name;
    std::string bytes;
  } cases[] = {
      {"plain HTTP", "GET / HTTP/1.1\r\n\r\n"},
      {"an alert record", std::string("\x15\x03\x01\x00\x02\x02\x28", 7)},
      {"a server hello", std::string("\x16\x03\x03\x00\x04\x02\x00\x00\x00", 9)},
      {"an empty record", std::string("\x16\x03\x01\x00\x00", 5)},
      {"a hello longer than the limit", std::string("\x16\x03\x01\x00\x04\x01\x01\x00\x00", 9)},
      {"an extension past its end",
       [&] {
         std::string h = clientHello("a.test", {});
         h[h.size() - 1] = '\x7f';  // not a length overrun by itself; cut the tail instead
         std::string cut = h.substr(0, h.size() - 2);
         // Fix the lengths of record and message to the cut size, leaving the
         // extension lengths claiming more than there is.
         size_t rec = cut.size() - 5;
         cut[3] = static_cast<char>(rec >> 8);
         cut[4] = static_cast<char>(rec & 0xff);
         // The message length leaves out its own 4-byte header. With both outer lengths matching
         // the cut, the extension block claims two bytes more than remain, so the result is
         // kInvalid and not kNeedMore.
         size_t msg = rec - 4;
         cut[6] = static_cast<char>(msg >> 16);
         cut[7] = static_cast<char>((msg >> 8) & 0xff);
         cut[8] = static_cast<char>(msg & 0xff);
         return cut;
       }()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseClientHello(c.bytes).State, ClientHello::Status::kInvalid) << c.name;
  }
}

}  // namespace
}  // namespace vorerero::cmd
