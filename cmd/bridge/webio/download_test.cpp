/*
 * Pins the exact text that downloadName and contentDisposition return, using tables of input and
 * wanted output, without a server or a request.
 */
#include "cmd/bridge/webio/download.h"

#include <gtest/gtest.h>

namespace vorerero::bridge::webio {
namespace {

TEST(Download, NameIsTheLastElement) {
  // For "a//b//" the trailing slashes go first, leaving "a//b", and the text after its last slash
  // is "b".
  struct {
    const char* object;
    const char* want;
  } cases[] = {
      {"a/b/report.pdf", "report.pdf"},
      {"report.pdf", "report.pdf"},
      {"dir/sub/", "sub"},
      {"///", "/"},
      {"", "."},
      {"a//b//", "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(downloadName(c.object), c.want) << c.object;
}

// A name chosen by whoever stored the object cannot add a header or end
// the quoted name early.
TEST(Download, ContentDispositionEscapesTheName) {
  // In the third case CR and LF become %0D%0A in filename* and vanish from filename, so the header
  // stays on one line.
  struct {
    const char* name;
    const char* want;
  } cases[] = {
      {"report.pdf", "attachment; filename*=UTF-8''report.pdf; filename=\"report.pdf\""},
      {"a\"b\\c", "attachment; filename*=UTF-8''a%22b%5Cc; filename=\"a\\\"b\\\\c\""},
      {"x\r\nSet-Cookie: y", "attachment; filename*=UTF-8''x%0D%0ASet-Cookie%3A%20y; filename=\"xSet-Cookie: y\""},
      {"\xc3\xa9t\xc3\xa9.txt", "attachment; filename*=UTF-8''%C3%A9t%C3%A9.txt; filename=\"\xc3\xa9t\xc3\xa9.txt\""},
      {"tab\there", "attachment; filename*=UTF-8''tab%09here; filename=\"tabhere\""},
  };
  for (const auto& c : cases) EXPECT_EQ(contentDisposition(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace vorerero::bridge::webio
