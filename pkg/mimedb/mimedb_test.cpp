#include "pkg/mimedb/mimedb.h"

#include <gtest/gtest.h>

namespace vorerero::mimedb {
namespace {

TEST(MimeDBTest, TypeByExtension) {
  const struct {
    const char* ext;
    const char* type;
  } cases[] = {
      {"", "application/octet-stream"},  {".", "application/octet-stream"}, {"jpg", "image/jpeg"},
      {".jpg", "image/jpeg"},            {".JPG", "image/jpeg"},            {"..jpg", "application/octet-stream"},
      {"tar.gz", "application/octet-stream"}, {"gz", "application/gzip"}, {"xml", "text/xml"},
      {"ts", "video/mp2t"},              {"unknownext", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(TypeByExtension(c.ext), c.type) << c.ext;
}

}  // namespace
}  // namespace vorerero::mimedb
