// Select: the request document, and the event-stream decoder against
// streams made by a test encoder, hostile ones included; then the results
// reader over the scripted fixture server.
#include "s3client/select.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "s3client/client.h"
#include "s3client/testing/fixture_client.h"
#include "s3client/testing/fixture_server.h"
#include "s3client/utils.h"

namespace s3client {
namespace {

using testing::FixtureReply;
using testing::FixtureRequest;
using testing::FixtureServer;
using vorerero::Context;
namespace io = vorerero::io;

using headerList = std::vector<std::pair<std::string, std::string>>;

// Appends v with the most significant byte first, the byte order of the lengths and checksums in a
// message: 20 becomes 00 00 00 14.
void put32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}
uint32_t crcOf(std::string_view s) {
  return static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// One message as the servers write it (string-typed header values).
std::string message(const headerList& headers, const std::string& payload) {
  // A header is one byte of name length, the name, a type byte, two bytes of value length with the
  // high byte first, then the value. A name must therefore stay under 256 bytes and a value under
  // 65536.
  std::string block;
  for (const auto& [name, value] : headers) {
    block += static_cast<char>(name.size());
    block += name;
    block += static_cast<char>(7);
    block += static_cast<char>(value.size() >> 8);
    block += static_cast<char>(value.size() & 0xff);
    block += value;
  }
  std::string out;
  // The 16 counts the 12 bytes before the headers (two lengths and the prelude checksum) and the
  // 4-byte checksum at the end. Headers of 30 bytes with a payload of 5 make a total of 51.
  put32(out, static_cast<uint32_t>(16 + block.size() + payload.size()));
  put32(out, static_cast<uint32_t>(block.size()));
  // The argument is computed before put32 appends, so this checksum covers just the two lengths, 8
  // bytes. The one at the end covers everything before it, this checksum included, so the order of
  // the appends matters.
  put32(out, crcOf(out));
  out += block + payload;
  put32(out, crcOf(out));
  return out;
}
std::string event(const std::string& type, const std::string& payload = "", const std::string& contentType = "") {
  headerList h{{":message-type", "event"}, {":event-type", type}};
  if (!contentType.empty()) h.emplace_back(":content-type", contentType);
  return message(h, payload);
}
std::string records(const std::string& data) { return event("Records", data, "application/octet-stream"); }
// The root element repeats the event type. The content type has to be text/xml: a table row below
// sends Stats as application/json and expects a refusal.
std::string counters(const std::string& type, int scanned, int processed, int returned) {
  return event(type,
               "<" + type + "><BytesScanned>" + std::to_string(scanned) + "</BytesScanned><BytesProcessed>" +
                   std::to_string(processed) + "</BytesProcessed><BytesReturned>" + std::to_string(returned) +
                   "</BytesReturned></" + type + ">",
               "text/xml");
}
const std::string kEnd = event("End");

struct decoded {
  std::string records;
  StatsMessage stats;
  ProgressMessage progress;
  std::string error;  // "" at End
};
// Runs the decoder to its end over a stream in memory. What the sinks received is kept even when
// an error follows, so a test can check both the records delivered before a failure and the error
// itself.
decoded decode(const std::string& stream) {
  io::StringReader body(stream);
  decoded out;
  io::StringWriter w;
  const vorerero::Error err =
      decodeSelectStream(body, {.records = &w,
                                .onStats = [&](const StatsMessage& m) { out.stats = m; },
                                .onProgress = [&](const ProgressMessage& m) { out.progress = m; }});
  out.records = w.Take();
  out.error = err ? err.Message() : "";
  return out;
}

TEST(SelectTest, RequestDocument) {
  SelectObjectOptions o{.Expression = "select * from s3object", .ExpressionType = "SQL"};
  EXPECT_EQ(o.MarshalXML(),
            "<SelectObjectContentRequest><Expression>select * from s3object</Expression><ExpressionType>SQL"
            "</ExpressionType><InputSerialization><CompressionType/></InputSerialization><OutputSerialization/>"
            "<RequestProgress><Enabled>false</Enabled></RequestProgress></SelectObjectContentRequest>");
  o.Expression = "a < b & c";
  o.InputSerialization.CSV.emplace();
  o.InputSerialization.CSV->SetFileHeaderInfo("USE");
  o.InputSerialization.CSV->FieldDelimiter.value = "";  // never set: left out
  o.OutputSerialization.CSV.emplace();
  o.OutputSerialization.CSV->SetRecordDelimiter("");  // set empty: written
  o.RequestProgress.Enabled = true;
  const std::string doc = o.MarshalXML();
  EXPECT_NE(doc.find("<Expression>a &lt; b &amp; c</Expression>"), std::string::npos) << doc;
  // An empty FieldDelimiter element would stand inside CSV and break this match, so the line shows
  // that assigning value without the setter does not mark the field as set.
  EXPECT_NE(doc.find("<CSV><FileHeaderInfo>USE</FileHeaderInfo></CSV>"), std::string::npos) << doc;
  EXPECT_NE(doc.find("<OutputSerialization><CSV><RecordDelimiter/></CSV></OutputSerialization>"), std::string::npos)
      << doc;
  EXPECT_NE(doc.find("<Enabled>true</Enabled>"), std::string::npos);
}

TEST(SelectTest, DecoderStreams) {
  std::string flipped = records("abc");
  // The last byte is the low byte of the message checksum, so the stored sum becomes computed ^
  // 0x01 while the payload stays intact. The row still expects "abc", because records are handed
  // on before the trailing checksum is compared.
  flipped.back() = static_cast<char>(flipped.back() ^ 0x01);
  const std::string good = records("abc");
  const uint32_t computed = crcOf(std::string_view(good).substr(0, good.size() - 4));
  std::string flippedPrelude = records("abc");
  // Byte 9 lies in the prelude checksum, bytes 8 to 11, so both lengths stay true and the
  // comparison alone fails, before a record is delivered.
  flippedPrelude[9] = static_cast<char>(flippedPrelude[9] ^ 0x80);
  // total < headers + 16: the unsigned payload length would underflow.
  std::string shortTotal;
  // The checksum is valid here so that the length check is what refuses the message: 20 - 10 - 16
  // is -14.
  put32(shortTotal, 20);
  put32(shortTotal, 10);
  put32(shortTotal, crcOf(shortTotal));
  std::string hugeHeaders;
  // The total is exactly the header length plus 16, which fits a message without payload. With a
  // valid checksum as well, the limit kMaxSelectHeaders is left to refuse it.
  put32(hugeHeaders, 0xFFFFFFF0U);
  put32(hugeHeaders, 0xFFFFFFE0U);
  put32(hugeHeaders, crcOf(hugeHeaders));
  // A header whose value runs past its block.
  std::string badBlock = message({{"message-type", "event"}}, "");
  // The index skips the 12-byte prelude, the name length, the 12 characters of the name, the type
  // and the high length byte, and lands at 27 on the low byte of the value length. It now claims
  // 127 bytes where 5 follow in the block.
  badBlock[12 + 1 + 12 + 1 + 1] = static_cast<char>(0x7f);

  // error is a piece of text to find in the decoder's message; "" demands a clean End, and "?"
  // accepts any error where the wording is not pinned.
  struct row {
    const char* name;
    std::string stream;
    std::string records;
    std::string error;
  };
  // Dropping 6 bytes of good removes the checksum and "bc"; that row expects no records, so the
  // lone "a" must not be passed on. A cut exactly between two messages is an error as well, since
  // only End finishes a stream.
  const row rows[] = {
      {"records then end", records("hello") + kEnd, "hello", ""},
      {"several records, cont, stats, progress",
       records("ab") + event("Cont") + counters("Progress", 1, 2, 3) + records("cd") + counters("Stats", 4, 5, 6) +
           kEnd,
       "abcd", ""},
      {"unknown event with a payload is skipped", records("a") + event("Future", "opaque bytes") + records("b") + kEnd,
       "ab", ""},
      {"header names without colon, any case", message({{"Message-Type", "event"}, {"EVENT-TYPE", "End"}}, ""), "", ""},
      {"error message",
       records("partial") +
           message({{":message-type", "error"}, {":error-code", "InternalError"}, {":error-message", "oops"}}, ""),
       "partial", "InternalError:\"oops\""},
      {"flipped message checksum", flipped + kEnd, "abc",
       fmt::format("Checksum Mismatch, MessageCRC of 0x{:X} does not equal expected CRC of 0x{:X}", computed ^ 0x01,
                   computed)},
      {"flipped prelude byte", flippedPrelude, "", "Checksum Mismatch"},
      {"stats of another content type", event("Stats", "<Stats/>", "application/json") + kEnd, "",
       "Unexpected content-type application/json sent for event-type Stats"},
      {"stats that are not XML", event("Stats", "nope", "text/xml") + kEnd, "", "?"},
      {"total shorter than headers", shortTotal, "", "cannot hold 10 bytes of headers"},
      {"header block too large", hugeHeaders, "", "header block of"},
      {"header value past its block", badBlock, "", "malformed event-stream header block"},
      {"cut before end", records("abc"), "abc", "unexpected EOF"},
      {"empty reply", "", "", "unexpected EOF"},
      {"cut inside the headers", records("abcdef").substr(0, 30), "", "unexpected EOF"},
      {"cut inside a payload", good.substr(0, good.size() - 6), "", "unexpected EOF"},
      {"cut inside a length", records("abc") + kEnd.substr(0, 2), "abc", "unexpected EOF"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const decoded d = decode(r.stream);
    EXPECT_EQ(d.records, r.records);
    if (r.error.empty()) {
      EXPECT_EQ(d.error, "");
    } else if (r.error == "?") {
      EXPECT_NE(d.error, "");
    } else {
      EXPECT_NE(d.error.find(r.error), std::string::npos) << d.error;
    }
  }
  const decoded counted = decode(counters("Progress", 1, 2, 3) + counters("Stats", 4, 5, 6) + kEnd);
  EXPECT_EQ(counted.progress, (ProgressMessage{1, 2, 3}));
  EXPECT_EQ(counted.stats, (StatsMessage{4, 5, 6}));
}

// Answers every select with the stream set by the test.
class selectFixture : public ::testing::Test {
 protected:
  selectFixture()
      : server_([this](const FixtureRequest& r) {
          std::lock_guard lock(mu_);
          seen_ = r;
          return reply_;
        }) {
    client_.emplace(testing::NewFixtureClient(server_));
  }
  ~selectFixture() override { server_.Release(); }
  Result<std::unique_ptr<SelectResults>> select() {
    SelectObjectOptions o{.Expression = "select * from s3object", .ExpressionType = "SQL"};
    o.InputSerialization.CSV.emplace();
    return client_->SelectObjectContent(Context::Background(), "bkt", "data.csv", o);
  }
  // Reads until a read returns 0 bytes or fails, and returns what came before that. err is written
  // on failure alone, so a success leaves the caller's earlier text in it.
  static std::string readAll(SelectResults& r, std::string* err) {
    std::string out;
    std::string buf(3, '\0');  // small reads: one write is taken by several
    while (true) {
      auto n = r.Read(buf);
      if (!n) {
        *err = n.error().Message();
        return out;
      }
      if (*n == 0) return out;
      out.append(buf.data(), *n);
    }
  }

  std::mutex mu_;  // guards reply_, seen_
  FixtureReply reply_;
  FixtureRequest seen_;
  // Declared after mu_, reply_ and seen_, so these exist before the handler can run and are
  // destroyed after the server.
  FixtureServer server_;
  std::optional<Client> client_;
};

TEST_F(selectFixture, ReadsRecordsAndCounters) {
  reply_.Body = records("a,b\n") + counters("Stats", 10, 10, 4) + records("c,d\n") + kEnd;
  auto results = select();
  ASSERT_TRUE(results) << results.error().Message();
  EXPECT_EQ((*results)->Stats(), StatsMessage{}) << "zero before any Stats event";
  std::string err;
  EXPECT_EQ(readAll(**results, &err), "a,b\nc,d\n");
  EXPECT_EQ(err, "");
  EXPECT_EQ((*results)->Stats(), (StatsMessage{10, 10, 4}));
  EXPECT_EQ(seen_.Target, "/bkt/data.csv?select=&select-type=2");
  EXPECT_EQ(testing::RequestHeader(seen_, "content-md5"), sumMD5Base64(seen_.Body));
  EXPECT_EQ(testing::RequestHeader(seen_, "x-amz-content-sha256"), sum256Hex(seen_.Body));
  EXPECT_FALSE((*results)->Close());
  char one = 0;
  // After Close a read reports an error rather than 0 bytes, so a caller cannot mistake a closed
  // reader for a finished one.
  EXPECT_EQ((*results)->Read(std::span<char>(&one, 1)).error().Message(), io::ErrClosedPipe.Message());
}

TEST_F(selectFixture, ErrorsReachTheReader) {
  // A refused status fails the call itself. The two replies further down are accepted first, and
  // their failure shows up only while reading.
  reply_ = {.Status = 404};
  auto missing = select();
  ASSERT_FALSE(missing);
  EXPECT_EQ(ToErrorResponse(missing.error()).Code, "NoSuchBucket");

  reply_ = {.Body = records("x") +
                    message({{":message-type", "error"}, {":error-code", "Bad"}, {":error-message", "oops"}}, "")};
  auto failed = select();
  ASSERT_TRUE(failed);
  std::string err;
  EXPECT_EQ(readAll(**failed, &err), "x");
  EXPECT_EQ(err, "Bad:\"oops\"");

  reply_ = {.Body = records("x")};
  auto cut = select();
  ASSERT_TRUE(cut);
  EXPECT_EQ(readAll(**cut, &err), "x");
  EXPECT_EQ(err, io::ErrUnexpectedEOF.Message()) << "a reply cut before End is not a complete result";
}

TEST_F(selectFixture, CloseMidStreamStopsTheReaderTask) {
  // A long Records payload that stalls half-way: Close must not wait for it.
  const std::string big = records(std::string(1 << 20, 'r')) + kEnd;
  // The stall falls inside the 1048576-byte payload. The first read succeeds with bytes already
  // sent, and the rest is still outstanding when Close is called.
  reply_ = {.Body = big, .StallAfter = 300000};
  auto results = select();
  ASSERT_TRUE(results) << results.error().Message();
  std::string buf(1000, '\0');
  ASSERT_TRUE((*results)->Read(buf));
  EXPECT_FALSE((*results)->Close());
  results->reset();  // the destructor after Close is harmless
}

}  // namespace
}  // namespace s3client
