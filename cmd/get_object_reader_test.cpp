/*
 * Drives readers built by NewGetObjectReaderFromReader and plans built by NewGetObjectReader with
 * in-memory streams, a pipe and a temporary file in place of a backend. Most tests hand in
 * clean-ups from a CleanupLog, drive a reader to its end, to an error, to Close or to destruction,
 * and then compare the recorded order with last added first. The plan tests take the stored offset
 * and length a plan asks for, feed the factory those stored bytes and compare the result with the
 * plaintext. The object helpers further down give the compressed, encrypted and plain objects
 * these plans start from.
 */
#include "cmd/get_object_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "cmd/crypto/error.h"
#include "cmd/errors/object_api_errors.h"
#include "cmd/snappy_fixture_test.h"

namespace vorerero::cmd {
namespace {

// Clean-ups that record the order in which they run.
struct CleanupLog {
  // Filled only when a clean-up runs, so an empty vector shows that nothing has been released yet.
  std::vector<std::string> ran;
  // Each clean-up keeps a pointer to this log and the bare name pointer, so the log must outlive
  // the readers and plans that hold them, and the names must be string literals. The tests
  // therefore declare the log before the reader.
  std::vector<CleanupFn> fns(std::initializer_list<const char*> names) {
    std::vector<CleanupFn> out;
    for (const char* n : names) out.push_back([this, n] { ran.emplace_back(n); });
    return out;
  }
};

// The order expected for clean-ups passed as a, b, c, and also for a, b given to the plan with c
// given to the factory.
const std::vector<std::string> kCBA = {"c", "b", "a"};

// A stream that fails after its data.
class FailingReader final : public io::Reader {
 public:
  explicit FailingReader(Error err) : err_(std::move(err)) {}
  // Fails from the first call on, so a reader around it meets the error without having delivered a
  // byte.
  Result<size_t> Read(std::span<char>) override { return Unexpected(err_); }

 private:
  Error err_;
};

TEST(GetObjectReaderTest, ClosesAtEndOnceLastFirst) {
  CleanupLog log;
  auto r = NewGetObjectReaderFromReader(std::make_shared<io::StringReader>("0123456789"), ObjectInfo{}, nullptr,
                                        log.fns({"a", "b", "c"}));
  ASSERT_TRUE(r.has_value());
  char buf[4];
  std::vector<size_t> counts;
  // Ten bytes through a buffer of four come as 4, 4 and 2; a fourth read returns 0, and that is
  // the one that closes the reader.
  for (;;) {
    size_t n = (*r)->Read(buf).value();
    if (n == 0) break;
    counts.push_back(n);
    EXPECT_TRUE(log.ran.empty());  // open until the end is reported
  }
  EXPECT_EQ(counts, (std::vector<size_t>{4, 4, 2}));
  EXPECT_EQ((*r)->BytesRead(), 10);
  EXPECT_EQ(log.ran, kCBA);
  // The reader has already closed itself, so this Close and the one in the destructor below must
  // succeed without running the clean-ups again.
  EXPECT_FALSE((*r)->Close());
  r->reset();
  EXPECT_EQ(log.ran, kCBA);
}

// A stream that is a range of a file (as a filesystem region's read).
class RangeReader final : public io::Reader, public io::FileRangeSource {
 public:
  // Reports the end at once, so the 1000 bytes counted below can come only from the range and not
  // from reads.
  Result<size_t> Read(std::span<char>) override { return size_t{0}; }
  std::optional<io::FileRange> TakeFileRange() override {
    // The range is given out once; a second request gets none, as the bytes already belong to the
    // first taker.
    if (taken_) return std::nullopt;
    taken_ = true;
    // The test compares only the offset, the length and the counts, so descriptor 7 need not be an
    // open file.
    return io::FileRange{.Fd = 7, .Offset = 3, .Length = 1000};
  }

 private:
  bool taken_ = false;
};

// A reply sent from the file (sendfile) reads nothing through Read, yet a
// region's received bytes are counted from the readers it passed: each
// reader between the reply and the file counts the range as delivered.
TEST(GetObjectReaderTest, ATakenFileRangeCountsAsDeliveredThroughEveryReader) {
  auto inner = NewGetObjectReaderFromReader(std::make_shared<RangeReader>(), ObjectInfo{}, nullptr, {});
  ASSERT_TRUE(inner.has_value());
  // Shared ownership lets the inner reader serve as the outer one's stream while the test keeps a
  // handle to ask for its count.
  std::shared_ptr<GetObjectReader> source = std::move(*inner);
  auto outer = NewGetObjectReaderFromReader(source, ObjectInfo{}, nullptr, {});
  ASSERT_TRUE(outer.has_value());
  // The request passes from the outer reader to source and on to the RangeReader; on the way back
  // each of the two readers adds the 1000 bytes to its own count.
  auto range = io::TakeFileRange(**outer);
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(range->Offset, 3);
  EXPECT_EQ(range->Length, 1000);
  EXPECT_EQ(source->BytesRead(), 1000);
  EXPECT_EQ((*outer)->BytesRead(), 1000);
  // A stream that is no range (transformed bytes) gives none, and a closed
  // reader none either.
  auto plain = NewGetObjectReaderFromReader(std::make_shared<io::StringReader>("x"), ObjectInfo{}, nullptr, {});
  EXPECT_FALSE(io::TakeFileRange(**plain).has_value());
  auto closed = NewGetObjectReaderFromReader(std::make_shared<RangeReader>(), ObjectInfo{}, nullptr, {});
  // Closing first must win: the RangeReader still has its range to give, yet the closed reader
  // hands out nothing and its count stays 0.
  EXPECT_FALSE((*closed)->Close());
  EXPECT_FALSE(io::TakeFileRange(**closed).has_value());
  EXPECT_EQ((*closed)->BytesRead(), 0);
}

// A reply declares the recorded length before it sends a byte: a stored
// stream shorter than the record must fail, never end as if complete, and
// a file range taken through the reader owes the recorded length, so that
// a file cut short fails its check before anything goes out.
TEST(GetObjectReaderTest, DeliverExactlyFailsAShortStreamAndCutsALongOne) {
  // Its bytes, then its end: none, or a failure there (a digest that does
  // not match), which the read must still meet once the length is in.
  class Stored final : public io::Reader {
   public:
    Stored(std::string data, Error atEnd) : data_(std::move(data)), atEnd_(std::move(atEnd)) {}
    Result<size_t> Read(std::span<char> buf) override {
      // The failure shows only on a read made after the data is used up. With an empty atEnd the
      // StringReader reports its own end instead.
      if (data_.Remaining() == 0 && atEnd_) return Unexpected(atEnd_);
      return data_.Read(buf);
    }

   private:
    io::StringReader data_;
    Error atEnd_;
  };
  const Error digest = errors::New("digest mismatch");
  struct Case {
    const char* name;
    std::string stored;
    Error atEnd;
    int64_t length;
    std::string want;  // what is delivered before the end or the failure
    Error fails;
  };
  // With a record of 6, the stream abcdefgh stops after f and ends cleanly, while abc delivers its
  // three bytes and then fails. The last two rows need the reader to ask the stream once more
  // after the recorded length is in, even for a length of 0; ending at the count alone would hide
  // the digest error.
  for (const Case& c : std::vector<Case>{
           {"exact", "abcdef", {}, 6, "abcdef", {}},
           {"longer than the record", "abcdefgh", {}, 6, "abcdef", {}},
           {"shorter than the record", "abc", {}, 6, "abc", errStoredObjectShort},
           {"empty, the record not", "", {}, 6, "", errStoredObjectShort},
           {"both empty", "", {}, 0, "", {}},
           {"failing at its end", "abcdef", digest, 6, "abcdef", digest},
           {"empty, failing at its end", "", digest, 0, "", digest},
       }) {
    auto r = NewGetObjectReaderFromReader(std::make_shared<Stored>(c.stored, c.atEnd), ObjectInfo{}, nullptr, {});
    ASSERT_TRUE(r.has_value());
    (*r)->DeliverExactly(c.length);
    std::string got;
    // Two bytes at a time spread the six recorded bytes over at least three reads, so the
    // remaining length has to be carried from one read to the next.
    char buf[2];
    // Stays empty when the loop leaves through a read of 0, which is how a clean end compares
    // equal to the empty error in the table.
    Error failed;
    for (;;) {
      auto n = (*r)->Read(buf);
      if (!n) {
        failed = n.error();
        break;
      }
      if (*n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(failed, c.fails) << c.name;
  }

  // A stream that is the first 5 bytes of a file of 10, behind a record of
  // 8 (the stream cut short: the file's next bytes are not the object's),
  // 5 or 3.
  char path[] = "/tmp/get-object-reader-XXXXXX";
  // The name is removed right after creation; the open descriptor keeps the content until it is
  // closed after the loop, so a failing assertion leaves no file behind in /tmp.
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  // The count of 10 cuts the literal to 01234other: five bytes of the object followed by five that
  // belong to something else.
  ASSERT_EQ(::write(fd, "01234otherdata", 10), 10);
  class FileReader final : public io::Reader, public io::FileRangeSource {
   public:
    // Borrows the descriptor without closing it, because the three rounds of the loop share it.
    explicit FileReader(int fd) : fd_(fd) {}
    Result<size_t> Read(std::span<char>) override { return size_t{0}; }
    std::optional<io::FileRange> TakeFileRange() override { return io::FileRange{.Fd = fd_, .Offset = 0, .Length = 5}; }

   private:
    int fd_;
  };
  // Against the stream's range of 5, a record of 8 gives no range, 5 gives the range unchanged and
  // 3 gives one cut to 3. The 8 matters most: the file itself is long enough for it, so a
  // lengthened range would pass a check of the file and send the foreign bytes.
  for (int64_t length : {8, 5, 3}) {
    auto r = NewGetObjectReaderFromReader(std::make_shared<FileReader>(fd), ObjectInfo{}, nullptr, {});
    (*r)->DeliverExactly(length);
    auto range = io::TakeFileRange(**r);
    if (length > 5) {
      EXPECT_FALSE(range.has_value()) << "a range lengthened past its stream's: " << range->Length;
      EXPECT_EQ((*r)->BytesRead(), 0);
      char b[4];
      // With the range refused the caller falls back to reading; the stream ends at 0 of the 8
      // bytes owed, which must be an error and not an end.
      auto n = (*r)->Read(b);
      ASSERT_FALSE(n.has_value()) << "read " << *n << " bytes of a stream cut short";
      EXPECT_EQ(n.error(), errStoredObjectShort);
      continue;
    }
    ASSERT_TRUE(range.has_value()) << length;
    EXPECT_EQ(range->Length, length);
    // The file holds 10 bytes, so ranges of 5 and 3 from offset 0 both pass the check.
    EXPECT_FALSE(io::CheckFileRange(*range)) << length;
    EXPECT_EQ((*r)->BytesRead(), length);
  }
  ::close(fd);
}

TEST(GetObjectReaderTest, ClosesOnErrorAndOnDestruction) {
  CleanupLog log;
  Error broken = errors::New("broken");
  auto r = NewGetObjectReaderFromReader(std::make_shared<FailingReader>(broken), ObjectInfo{}, nullptr,
                                        log.fns({"a", "b", "c"}));
  char buf[4];
  auto n = (*r)->Read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error(), broken);
  // Checked with the reader still alive, so it is the failed read and not the destructor that ran
  // the clean-ups.
  EXPECT_EQ(log.ran, kCBA);

  CleanupLog unread;
  {
    // Never read or closed by hand: leaving the scope destroys it, and the destructor's Close is
    // all that runs the clean-ups.
    auto dropped = NewGetObjectReaderFromReader(std::make_shared<io::StringReader>("x"), ObjectInfo{}, nullptr,
                                                unread.fns({"a", "b", "c"}));
    ASSERT_TRUE(dropped.has_value());
  }
  EXPECT_EQ(unread.ran, kCBA);

  // Closed from two threads at once: the clean-ups still run once.
  std::atomic<int> runs{0};
  // The counter is atomic because either thread may be the one that runs the clean-up. Both Close
  // calls must report success, whichever comes first.
  auto shared = NewGetObjectReaderFromReader(std::make_shared<io::StringReader>("x"), ObjectInfo{}, nullptr,
                                             {[&] { runs.fetch_add(1); }});
  std::thread t1([&] { EXPECT_FALSE((*shared)->Close()); });
  std::thread t2([&] { EXPECT_FALSE((*shared)->Close()); });
  t1.join();
  t2.join();
  EXPECT_EQ(runs.load(), 1);
}

TEST(GetObjectReaderTest, ReadAfterOrDuringCloseNeverTouchesReleasedResources) {
  // The source stands for an open file: its bytes are only valid until the
  // clean-up releases it.
  struct fileLike final : io::Reader {
    io::PipeReader& pipe;
    std::atomic<bool>& released;
    std::atomic<int>& staleReads;
    fileLike(io::PipeReader& p, std::atomic<bool>& r, std::atomic<int>& s) : pipe(p), released(r), staleReads(s) {}
    Result<size_t> Read(std::span<char> buf) override {
      // Looks at the flag on both sides of the pipe read. The second look matters for a read that
      // was already blocked when Close was called: the flag may be false on entry and true on
      // return if the clean-up did not wait.
      if (released) ++staleReads;
      auto n = pipe.Read(buf);
      if (released) ++staleReads;
      return n;
    }
  };
  auto [pipeR, pipeW] = io::NewPipe();
  std::atomic<bool> released{false};
  std::atomic<int> staleReads{0};
  // The clean-up only raises the flag, standing for the release of the file; a read that sees it
  // raised has touched a released resource.
  auto r = NewGetObjectReaderFromReader(std::make_shared<fileLike>(*pipeR, released, staleReads), ObjectInfo{}, nullptr,
                                        {[&] { released = true; }});
  ASSERT_TRUE(r.has_value());
  GetObjectReader& reader = **r;

  std::promise<void> reading;
  std::thread readerThread([&] {
    char buf[8];
    reading.set_value();
    auto n = reader.Read(buf);  // blocks in the pipe
    EXPECT_TRUE(n.has_value());
  });
  reading.get_future().wait();
  // Close needs the mutex that the blocked Read holds, so it has to wait on its own thread;
  // calling it here would keep this thread from writing the data that ends the read.
  std::thread closer([&] { EXPECT_FALSE(reader.Close()); });
  // Give Close the chance to run while the Read is blocked; without the
  // wait the read finishes first, which is also a valid order.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Gives the blocked read its data. Read then returns and lets go of the mutex, and only after
  // that can Close run the clean-up.
  ASSERT_FALSE(pipeW->Write(std::string("data")));
  readerThread.join();
  closer.join();
  EXPECT_TRUE(released);
  EXPECT_EQ(staleReads.load(), 0);

  char buf[4];
  // The flag is raised by now, so if this read reached the source it would add to staleReads; the
  // count staying 0 shows that the reader refuses before touching its stream.
  auto after = reader.Read(buf);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), errGetObjectReaderClosed);
  EXPECT_EQ(staleReads.load(), 0);
}

// A compressed object of two parts. Size is the sum of the stored part sizes, while the
// actual-size entry is the plaintext total, 70000 + 3000 = 73000; the two must not be mixed up, as
// offsets in the plan are stored ones and ranges are plaintext ones.
ObjectInfo compressedFixtureObject() {
  ObjectInfo oi;
  std::string p1 = testing::snappyFixture("snappy_part1.sz");
  std::string p2 = testing::snappyFixture("snappy_part2.sz");
  oi.Parts = {{.Number = 1, .Size = static_cast<int64_t>(p1.size()), .ActualSize = 70000},
              {.Number = 2, .Size = static_cast<int64_t>(p2.size()), .ActualSize = 3000}};
  oi.Size = static_cast<int64_t>(p1.size() + p2.size());
  oi.UserDefined["X-Vorerero-Internal-compression"] = "snappy";
  oi.UserDefined["X-Vorerero-Internal-actual-size"] = "73000";
  return oi;
}

// The sealed-key entry in the metadata is what sets this object apart from plainObject; no key is
// sent with it, which the failure test relies on.
ObjectInfo encryptedObject() {
  ObjectInfo oi;
  oi.UserDefined["X-Vorerero-Internal-Server-Side-Encryption-Sealed-Key"] = "k";
  oi.Size = 65568;
  return oi;
}

// Has no metadata, so stored and client bytes are the same and a range maps onto the stored bytes
// one to one.
ObjectInfo plainObject() {
  ObjectInfo oi;
  oi.Size = 100;
  return oi;
}

TEST(GetObjectReaderTest, CompressedFixtureAtRequestedOffset) {
  const ObjectInfo oi = compressedFixtureObject();
  const std::string stored = testing::snappyFixture("snappy_part1.sz") + testing::snappyFixture("snappy_part2.sz");
  const std::string source = testing::snappyPart1Source() + testing::snappyPart2Source();
  struct Case {
    const char* name;
    std::optional<HTTPRangeSpec> rs;
    // Either 0 or the start of part 2, since a read can begin only where a part begins; the
    // plaintext between there and the range is decoded and skipped.
    int64_t wantOff;  // stored offset the backend reads from
    int64_t plainOff;
    int64_t plainLen;
  };
  const int64_t part1Stored = oi.Parts[0].Size;
  // Part 1 holds plaintext 0 to 69999. A range from 70100 therefore starts at part 2, skips 100
  // bytes and yields 73000 - 70100 = 2900. The suffix of 5 starts at 72995, also in part 2. The
  // range 69990 to 70009 takes ten bytes from each part and so starts at stored offset 0.
  const Case cases[] = {
      {"whole object", std::nullopt, 0, 0, 73000},
      {"inside the first chunk", HTTPRangeSpec{false, 10, 19}, 0, 10, 10},
      {"in the second chunk", HTTPRangeSpec{false, 65530, 65545}, 0, 65530, 16},
      {"across the parts", HTTPRangeSpec{false, 69990, 70009}, 0, 69990, 20},
      {"second part only", HTTPRangeSpec{false, 70100, -1}, part1Stored, 70100, 2900},
      {"suffix", HTTPRangeSpec{true, -5, -1}, part1Stored, 72995, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = NewGetObjectReader(c.rs ? &*c.rs : nullptr, oi, nullptr, {});
    ASSERT_TRUE(plan.has_value()) << plan.error().Message();
    EXPECT_EQ(plan->off, c.wantOff);
    // The plan reads to the end of the stored object even when the range ends sooner, because the
    // table gives no stored position for a plaintext end; the decoding reader stops at the range's
    // length.
    EXPECT_EQ(plan->length, oi.Size - c.wantOff);
    // Plays the backend: it supplies exactly the stored bytes the plan asked for.
    auto input = std::make_shared<io::StringReader>(stored.substr(plan->off, plan->length));
    auto r = plan->fn(input, Header{}, nullptr, {});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    // The reader reports the size of the requested plaintext, neither the stored size nor the
    // whole object's 73000.
    EXPECT_EQ((*r)->ObjInfo.Size, c.plainLen);
    auto got = io::ReadAll(**r);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, source.substr(c.plainOff, c.plainLen));
  }
}

TEST(GetObjectReaderTest, StoredStreamEndingEarlyIsUnexpectedEOF) {
  // The whole compressed object, but only its first part was stored.
  const ObjectInfo oi = compressedFixtureObject();
  // The plan is made from the object's record and knows nothing of the missing part, so it
  // succeeds; the shortage can show only while reading.
  auto plan = NewGetObjectReader(nullptr, oi, nullptr, {});
  ASSERT_TRUE(plan.has_value());
  auto r =
      plan->fn(std::make_shared<io::StringReader>(testing::snappyFixture("snappy_part1.sz")), Header{}, nullptr, {});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  auto got = io::ReadAll(**r);
  // Part 1 is complete in itself and decodes to 70000 bytes, so the input stops at a point that
  // looks like a proper end. Only the expected 73000 tells the reader that the stream is short.
  ASSERT_FALSE(got.has_value()) << "read " << got->size() << " of " << (*r)->ObjInfo.Size << " bytes as complete";
  EXPECT_EQ(got.error(), io::ErrUnexpectedEOF);
}

TEST(GetObjectReaderTest, PlanCleanupsRunExactlyOnce) {
  // A copied plan would hold the same clean-ups twice and could run them twice, so copying must
  // not compile while moving must.
  static_assert(!std::is_copy_constructible_v<GetObjectReaderPlan>);
  static_assert(std::is_move_constructible_v<GetObjectReaderPlan>);
  const ObjectInfo compressed = compressedFixtureObject();
  const std::string stored = testing::snappyFixture("snappy_part1.sz") + testing::snappyFixture("snappy_part2.sz");
  struct Case {
    const char* name;
    ObjectInfo oi;
    std::string stored;
  };
  const Case cases[] = {{"plain", plainObject(), std::string(100, 'p')}, {"compressed", compressed, stored}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The plan dies at the closing brace of its own inner scope, before the log is inspected, so
      // its factory has to release what it still owns there.
      CleanupLog log;
      { auto unused = NewGetObjectReader(nullptr, c.oi, nullptr, log.fns({"a", "b"})); }
      EXPECT_EQ(log.ran, (std::vector<std::string>{"b", "a"})) << "dropped unused";
    }
    {
      CleanupLog log;
      auto plan = NewGetObjectReader(nullptr, c.oi, nullptr, log.fns({"a", "b"}));
      ASSERT_TRUE(plan.has_value());
      GetObjectReaderPlan moved = std::move(*plan);
      // Overwrites the moved-from plan. Had the move left the clean-ups behind, this assignment
      // would run them under the plan that now owns them.
      plan = NewGetObjectReader(nullptr, plainObject(), nullptr, {});  // the moved-from plan owns nothing
      EXPECT_TRUE(log.ran.empty());
      auto r = moved.fn(std::make_shared<io::StringReader>(c.stored), Header{}, nullptr, log.fns({"c"}));
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_TRUE(log.ran.empty()) << "the reader owns them now";

      // The first call used the factory up. The clean-up d passed here must still run, or its
      // resource would leak, while a, b and c stay with the reader that is open.
      auto again = moved.fn(std::make_shared<io::StringReader>(c.stored), Header{}, nullptr, log.fns({"d"}));
      ASSERT_FALSE(again.has_value());
      EXPECT_EQ(again.error(), errReaderFactoryUsed);
      EXPECT_EQ(log.ran, (std::vector<std::string>{"d"})) << "only the second call's own";

      // Reading to the end already closes the reader, so the reset adds nothing. The caller's c
      // was appended after the plan's a and b, which makes the last-first order c, b, a.
      EXPECT_TRUE(io::ReadAll(**r).has_value());
      r->reset();
      EXPECT_EQ(log.ran, (std::vector<std::string>{"d", "c", "b", "a"}));
    }
  }
}

TEST(GetObjectReaderTest, OffsetsToRead) {
  // Compressed parts of 100 plaintext bytes each, stored in 60 and 70.
  ObjectInfo oi;
  oi.Parts = {{.Number = 1, .Size = 60, .ActualSize = 100}, {.Number = 2, .Size = 70, .ActualSize = 100}};
  oi.Size = 130;
  // Offset 150 is past the first part's 100 plaintext bytes, so reading starts at stored byte 60
  // and skips 150 - 100 = 50.
  CompressedOffsets co = getCompressedOffsets(oi, 150);
  EXPECT_EQ(co.compressedOffset, 60);
  EXPECT_EQ(co.partSkip, 50);
  // With no part holding the offset, the stored offset is the sum 60 + 70 = 130 and the skip is
  // the whole 250, not what is left after subtracting the parts. An object without parts keeps its
  // whole offset as the skip too.
  co = getCompressedOffsets(oi, 250);  // beyond every part
  EXPECT_EQ(co.compressedOffset, 130);
  EXPECT_EQ(co.partSkip, 250);
  EXPECT_EQ(getCompressedOffsets(ObjectInfo{}, 7).partSkip, 7);

  oi.UserDefined["X-Vorerero-Internal-compression"] = "";
  oi.UserDefined["X-Vorerero-Internal-actual-size"] = "200";
  // An end of -1 leaves the range open. The plan starts at the second part and reads the rest of
  // the stored object, 130 - 60 = 70 bytes.
  HTTPRangeSpec from150{false, 150, -1};
  auto plan = NewGetObjectReader(&from150, oi, nullptr, {});
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->off, 60);
  EXPECT_EQ(plan->length, 70);

  // Both ends are inclusive, so 10 to 19 is 10 bytes.
  HTTPRangeSpec tenTo19{false, 10, 19};
  plan = NewGetObjectReader(&tenTo19, plainObject(), nullptr, {});
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->off, 10);
  EXPECT_EQ(plan->length, 10);
  plan = NewGetObjectReader(nullptr, plainObject(), nullptr, {});
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->off, 0);
  EXPECT_EQ(plan->length, 100);
}

TEST(GetObjectReaderTest, FailuresReleaseEverything) {
  ObjectInfo noActualSize = compressedFixtureObject();
  noActualSize.UserDefined.erase("X-Vorerero-Internal-actual-size");
  // Starts past the plain object's 100 bytes and past the 300 that the last case records.
  HTTPRangeSpec beyond{false, 500, -1};
  struct Case {
    const char* name;
    const HTTPRangeSpec* rs;
    ObjectInfo oi;
    Error want;
  };
  const Case cases[] = {
      {"compressed without actual size", nullptr, noActualSize, errInvalidDecompressedSize},
      {"range beyond a plain object", &beyond, plainObject(), errInvalidRange},
      {"range beyond a compressed object", &beyond,
       [] {
         ObjectInfo oi = compressedFixtureObject();
         // Lowers only the recorded total; the parts still add up to 73000. Offset 500 is refused
         // all the same, so the range is checked against this record and not against the parts.
         oi.UserDefined["X-Vorerero-Internal-actual-size"] = "300";
         return oi;
       }(),
       errInvalidRange},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CleanupLog log;
    // These cases fail while planning, so no factory exists to own the clean-ups and
    // NewGetObjectReader has to run them itself.
    auto plan = NewGetObjectReader(c.rs, c.oi, nullptr, log.fns({"a", "b", "c"}));
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(), c.want) << plan.error().Message();
    EXPECT_EQ(log.ran, kCBA);
  }

  // An SSE-C object read without its customer key: the factory fails and
  // releases everything.
  CleanupLog log;
  // Planning succeeds without the key, as the request headers reach only the factory. The failure
  // then comes from the empty Header, and the factory releases its own a and b together with the c
  // of the call.
  auto plan = NewGetObjectReader(nullptr, encryptedObject(), nullptr, log.fns({"a", "b"}));
  ASSERT_TRUE(plan.has_value()) << plan.error().Message();
  EXPECT_EQ(plan->length, 65568);
  auto r = plan->fn(std::make_shared<io::StringReader>(""), Header{}, nullptr, log.fns({"c"}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), crypto::ErrInvalidCustomerAlgorithm);
  EXPECT_EQ(log.ran, kCBA);
}

TEST(GetObjectReaderTest, PreconditionStopsEveryConstructor) {
  // True means the request must stop. It holds just for an empty stored ETag, the value the
  // constructors pass, so a call with another value would let the reader through and fail the
  // test.
  auto holds = [](const ObjectInfo&, const std::string& encETag) { return encETag.empty(); };

  CleanupLog direct;
  auto r = NewGetObjectReaderFromReader(std::make_shared<io::StringReader>("x"), ObjectInfo{}, holds,
                                        direct.fns({"a", "b", "c"}));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(errors::As<PreConditionFailed>(r.error()), nullptr);
  EXPECT_EQ(direct.ran, kCBA);

  for (const ObjectInfo& oi : {plainObject(), compressedFixtureObject()}) {
    CleanupLog log;
    // The precondition handed to NewGetObjectReader is not applied.
    auto plan = NewGetObjectReader(nullptr, oi, holds, log.fns({"a", "b"}));
    ASSERT_TRUE(plan.has_value());
    EXPECT_TRUE(log.ran.empty());
    auto got = plan->fn(std::make_shared<io::StringReader>(""), Header{}, holds, log.fns({"c"}));
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(errors::As<PreConditionFailed>(got.error()), nullptr);
    EXPECT_EQ(log.ran, kCBA);
  }
}

}  // namespace
}  // namespace vorerero::cmd
