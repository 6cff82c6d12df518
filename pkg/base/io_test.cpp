#include "pkg/base/io.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/base/testing/trickle_reader.h"

namespace vorerero::io {
namespace {

using vorerero::testing::TrickleReader;

const Error ErrBoom = errors::New("boom");

class FailingReader final : public Reader {
 public:
  Result<size_t> Read(std::span<char>) override { return Unexpected(ErrBoom); }
};

TEST(IoTest, ReadFullAndCopyN) {
  TrickleReader r("hello world", 3);
  char buf[5];
  ASSERT_EQ(ReadFull(r, buf).value(), 5u);
  EXPECT_EQ(std::string(buf, 5), "hello");
  StringWriter w;
  EXPECT_EQ(CopyN(w, r, 6).value(), 6);
  EXPECT_EQ(w.str(), " world");
  EXPECT_EQ(ReadFull(r, buf).value(), 0u);  // clean end before the first byte

  TrickleReader short_src("abc", 2);
  auto part = ReadFull(short_src, buf);
  ASSERT_FALSE(part);
  EXPECT_EQ(part.error(), ErrUnexpectedEOF);

  TrickleReader few("abc", 2);
  EXPECT_EQ(CopyN(w, few, 10).error(), ErrUnexpectedEOF);
}

TEST(IoTest, LimitMultiTee) {
  StringReader a("abcdef"), b(""), c("XYZ");
  LimitReader limited(a, 4);
  MultiReader multi({&limited, &b, &c});
  StringWriter copy;
  TeeReader tee(multi, copy);
  EXPECT_EQ(ReadAll(tee).value(), "abcdXYZ");
  EXPECT_EQ(copy.str(), "abcdXYZ");
  EXPECT_EQ(a.Remaining(), 2u);  // the limit read no further than needed

  FailingReader bad;
  MultiReader failing({&bad});
  EXPECT_EQ(ReadAll(failing).error(), ErrBoom);
}

TEST(IoTest, PipeStreamsAndReportsCloseErrors) {
  auto [reader, writer] = NewPipe();
  std::thread producer([w = writer.get()] {
    std::string chunk(10000, 'x');
    for (int i = 0; i < 10; ++i) ASSERT_FALSE(w->Write(chunk));
    ASSERT_FALSE(w->CloseWithError(ErrBoom));
  });
  StringWriter sink;
  auto n = Copy(sink, *reader);
  producer.join();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), ErrBoom);
  EXPECT_EQ(sink.str().size(), 100000u);

  auto [r2, w2] = NewPipe();
  std::thread consumer([r = r2.get()] {
    char b[4];
    (void)r->Read(b);
    EXPECT_FALSE(r->CloseWithError(ErrBoom));
  });
  Error werr = w2->Write(std::string(100, 'y'));
  consumer.join();
  EXPECT_EQ(werr, ErrBoom);  // the writer learns why the reader left

  // Closing the writer end wakes its own Write blocked in another thread.
  auto [r4, w4] = NewPipe();
  Error blocked;
  std::thread writer_thread([&, w = w4.get()] { blocked = w->Write(std::string(100, 'z')); });
  char one[1];
  ASSERT_EQ(r4->Read(one).value(), 1u);  // the Write is now waiting for the rest
  ASSERT_FALSE(w4->Close());
  writer_thread.join();
  EXPECT_EQ(blocked, ErrClosedPipe);

  auto [r3, w3] = NewPipe();
  ASSERT_FALSE(w3->Close());
  char b[1];
  EXPECT_EQ(r3->Read(b).value(), 0u);  // plain close is end of stream
}

}  // namespace
}  // namespace vorerero::io
