/*
 * Tests the small stream adapters against in-memory sources and sinks. The sinks record each write
 * and count closes, which lets the WriteOnCloser test check what reached them and in which order
 * failures stop the work. The reader tests mostly drain a reader through readChunks, which keeps
 * the size of every read visible, and use sources that deliver a few bytes at a time or end in a
 * chosen error. Call counters show that a source is not asked again after its end.
 */
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "pkg/base/testing/trickle_reader.h"
#include "pkg/ioutil/filter_error_reader.h"
#include "pkg/ioutil/generator_reader.h"
#include "pkg/ioutil/skip_reader.h"
#include "pkg/ioutil/write_on_closer.h"

namespace vorerero::ioutil {
namespace {

// Records every write and whether it was closed.
class RecordingSink : public io::Writer {
 public:
  // The data is recorded before writeErr is returned, so a failing write is listed too, and a
  // zero-length write shows up as an empty string.
  Error Write(std::span<const char> data) override {
    writes.emplace_back(data.data(), data.size());
    return writeErr;
  }
  std::vector<std::string> writes;
  Error writeErr;
};

// Being an io::Closer as well is what WriteOnCloser::Close looks for with its dynamic_cast; a
// plain RecordingSink takes the other branch there.
class ClosableSink final : public RecordingSink, public io::Closer {
 public:
  Error Close() override {
    ++closes;
    return closeErr;
  }
  int closes = 0;
  Error closeErr;
};

TEST(WriteOnCloserTest, ZeroLengthWriteOnlyWhenNothingWritten) {
  ClosableSink unused;
  WriteOnCloser w1(unused);
  EXPECT_FALSE(w1.Close());
  EXPECT_EQ(unused.writes, std::vector<std::string>{""});
  EXPECT_EQ(unused.closes, 1);
  // Close sends its empty write through Write, so the flag is set although the caller wrote
  // nothing.
  EXPECT_TRUE(w1.HasWritten());

  ClosableSink used;
  WriteOnCloser w2(used);
  ASSERT_FALSE(w2.Write(std::string_view("abc")));
  EXPECT_FALSE(w2.Close());
  EXPECT_EQ(used.writes, std::vector<std::string>{"abc"});
  EXPECT_EQ(used.closes, 1);

  // A sink that cannot be closed: success after the empty write.
  RecordingSink plain;
  WriteOnCloser w3(plain);
  EXPECT_FALSE(w3.Close());
  EXPECT_EQ(plain.writes.size(), 1u);

  // The empty write's failure is returned before the sink is closed.
  ClosableSink failing;
  failing.writeErr = errors::New("broken");
  WriteOnCloser w4(failing);
  EXPECT_EQ(w4.Close(), failing.writeErr);
  EXPECT_EQ(failing.closes, 0);

  ClosableSink closeFails;
  closeFails.closeErr = errors::New("close failed");
  WriteOnCloser w5(closeFails);
  EXPECT_EQ(w5.Close(), closeFails.closeErr);
}

// Collects each read's result separately.
std::vector<std::string> readChunks(io::Reader& r, size_t chunk, Error* endErr = nullptr) {
  // Stops at the first read of 0 bytes or the first failure. endErr is assigned on failure only,
  // so a caller that reuses its Error must clear it first.
  std::vector<std::string> out;
  std::string buf(chunk, '\0');
  // The cap turns a reader that never ends into a test failure instead of a hang.
  for (int i = 0; i < 100; ++i) {
    auto n = r.Read(buf);
    if (!n) {
      if (endErr) *endErr = n.error();
      return out;
    }
    if (*n == 0) return out;
    out.push_back(buf.substr(0, *n));
  }
  ADD_FAILURE() << "stream did not end";
  return out;
}

using vorerero::testing::TrickleReader;

TEST(SkipReaderTest, SkipsLeadingBytes) {
  struct Case {
    const char* name;
    int64_t skip;
    // The most bytes the source hands out in one read. The value 100 is more than the 12 bytes of
    // data, so there the caller's buffer sets the size.
    size_t sourceStep;
    size_t chunk;
    std::vector<std::string> want;
  };
  const std::string data = "123456789abc";  // 12 bytes
  // In the first case a 4-byte buffer skips 4 bytes and then 1, after which the same Read returns
  // "6789" and the next one "abc". In the last case four reads of 3 bytes leave 8 of the 20 still
  // to skip when the source ends.
  const Case cases[] = {
      {"skip 5, 4-byte buffer", 5, 100, 4, {"6789", "abc"}},
      {"skip 0", 0, 100, 8, {"12345678", "9abc"}},
      {"source trickles while skipping", 5, 1, 4, {"6", "7", "8", "9", "a", "b", "c"}},
      {"skip all", 12, 100, 4, {}},
      {"source ends while skipping", 20, 3, 4, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrickleReader src(data, c.sourceStep);
    SkipReader r(src, c.skip);
    Error err;
    EXPECT_EQ(readChunks(r, c.chunk, &err), c.want);
    // Running out of data during the skip is a normal end, not an error.
    EXPECT_FALSE(err);
  }

  // A source that keeps answering "no bytes" is at its end: the skip stops
  // at once instead of asking again (the counter fails a spinning loop).
  class EmptyReader final : public io::Reader {
   public:
    Result<size_t> Read(std::span<char>) override {
      if (++calls > 3) return Unexpected(errors::New("asked again"));
      return 0;
    }
    int calls = 0;
  } empty0;
  SkipReader spin(empty0, 5);
  char one[4];
  auto end = spin.Read(one);
  ASSERT_TRUE(end.has_value()) << end.error().Message();
  EXPECT_EQ(*end, 0u);
  EXPECT_EQ(empty0.calls, 1);

  Error broken = errors::New("broken");
  TrickleReader failing("12", 1, broken);
  // Two single bytes are skipped, leaving 3 to go, when the source fails; the error must come out
  // unchanged.
  SkipReader r(failing, 5);
  char buf[4];
  auto n = r.Read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error(), broken);
  // An empty buffer reads nothing, skipped or not.
  TrickleReader src(data, 100);
  SkipReader empty(src, 3);
  EXPECT_EQ(empty.Read(std::span<char>()).value(), 0u);
}

TEST(GeneratorReaderTest, ConcatenatesMembers) {
  std::deque<std::string> members = {"abc", "", "de"};
  int calls = 0;
  generatorReader r([&]() -> Result<std::unique_ptr<io::Reader>> {
    ++calls;
    if (members.empty()) return std::unique_ptr<io::Reader>();
    auto next = std::make_unique<io::StringReader>(members.front());
    members.pop_front();
    return next;
  });
  EXPECT_EQ(r.Read(std::span<char>()).value(), 0u);  // not taken for an end
  EXPECT_EQ(calls, 0);
  Error err;
  // With 2-byte reads this gives "ab", "c" and "de". The empty member between them is passed over
  // inside one Read, and no read is filled up from the next member.
  std::vector<std::string> got = readChunks(r, 2, &err);
  EXPECT_FALSE(err);
  std::string joined;
  for (const auto& s : got) joined += s;
  EXPECT_EQ(joined, "abcde");
  // Three calls for the members and a fourth that returned nullptr.
  EXPECT_EQ(calls, 4);
  // The buffer has 5 bytes, so the 0 comes from the ended sequence and not from the shortcut for
  // empty buffers.
  EXPECT_EQ(r.Read(std::span<char>(joined)).value(), 0u);
  EXPECT_EQ(calls, 4);  // the sequence stays ended

  generatorReader none([]() -> Result<std::unique_ptr<io::Reader>> { return std::unique_ptr<io::Reader>(); });
  char buf[4];
  EXPECT_EQ(none.Read(buf).value(), 0u);

  Error openFailed = errors::New("open failed");
  int opened = 0;
  generatorReader failing([&]() -> Result<std::unique_ptr<io::Reader>> {
    if (opened++ == 0) return std::make_unique<io::StringReader>("xy");
    return Unexpected(openFailed);
  });
  EXPECT_EQ(failing.Read(buf).value(), 2u);
  // The first member is exhausted, so this read tries to open the second. That failure must reach
  // the caller and not look like the end of the stream.
  auto n = failing.Read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error(), openFailed);
}

TEST(FilterErrorReaderTest, RewritesFailures) {
  Error harmless = errors::New("harmless");
  Error fatal = errors::New("fatal");
  Error rewritten = errors::New("rewritten");
  // Covers the three outcomes of a filter: turned into success, replaced by another error, passed
  // on as it is.
  auto filter = [&](const Error& err) -> Error {
    if (err == harmless) return {};
    if (err == fatal) return rewritten;
    return err;
  };

  TrickleReader a("abc", 2, harmless);
  filterErrorReader ra(a, filter);
  Error err;
  EXPECT_EQ(readChunks(ra, 8, &err), (std::vector<std::string>{"ab", "c"}));
  EXPECT_FALSE(err);  // the harmless failure ends the stream cleanly

  TrickleReader b("abc", 8, fatal);
  filterErrorReader rb(b, filter);
  EXPECT_EQ(readChunks(rb, 8, &err), std::vector<std::string>{"abc"});
  EXPECT_EQ(err, rewritten);

  int seen = 0;
  TrickleReader c("abc", 8);
  filterErrorReader rc(c, [&](const Error& e) {
    ++seen;
    return e;
  });
  // err still holds the rewritten error from the case before, and readChunks would leave it there
  // on a clean end.
  err = Error();
  EXPECT_EQ(readChunks(rc, 8, &err), std::vector<std::string>{"abc"});
  EXPECT_FALSE(err);
  EXPECT_EQ(seen, 0);  // the end of the stream is not a failure
}

}  // namespace
}  // namespace vorerero::ioutil
