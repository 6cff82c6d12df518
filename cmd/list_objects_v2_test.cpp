/*
 * Checks the choice of marker and the conversion of a version-1 page to version 2, with most
 * weight on the next token.
 */
#include "cmd/list_objects_v2.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorerero::cmd {
namespace {

TEST(ListObjectsV2, MarkerIsTheTokenElseStartAfter) {
  EXPECT_EQ(ListObjectsV2Marker("", "b"), "b");
  EXPECT_EQ(ListObjectsV2Marker("t", "b"), "t");
  EXPECT_EQ(ListObjectsV2Marker("", ""), "");
}

TEST(ListObjectsV2, PageFromVersionOne) {
  auto object = [](const char* name) {
    ObjectInfo o;
    o.Name = name;
    return o;
  };
  // One version-1 page and the truncation flag and token expected after conversion. "q" sorts
  // after "p/", so the object wins in one row, and "p/" sorts after "a", so the prefix wins in the
  // other.
  struct Case {
    const char* name;
    bool truncated;
    std::string nextMarker;
    std::vector<std::string> objects, prefixes;
    bool wantTruncated;
    std::string wantToken;
  } cases[] = {
      {"last page", false, "", {"a"}, {"p/"}, false, ""},
      {"marker of a complete page is no token", false, "a", {"a"}, {}, false, ""},
      {"truncated carries the marker", true, "m", {"a"}, {"p/"}, true, "m"},
      {"truncated without marker: last object", true, "", {"a", "q"}, {"p/"}, true, "q"},
      {"truncated without marker: last prefix", true, "", {"a"}, {"p/"}, true, "p/"},
  };
  for (const Case& c : cases) {
    ListObjectsInfo page;
    page.IsTruncated = c.truncated;
    page.NextMarker = c.nextMarker;
    for (const auto& n : c.objects) page.Objects.push_back(object(n.c_str()));
    page.Prefixes = c.prefixes;
    // The page is passed by copy, and the results are compared with the case's own lists; "tok"
    // must come back unchanged as the request's token.
    ListObjectsV2Info out = ListObjectsV2FromV1(page, "tok");
    EXPECT_EQ(out.IsTruncated, c.wantTruncated) << c.name;
    EXPECT_EQ(out.NextContinuationToken, c.wantToken) << c.name;
    EXPECT_EQ(out.ContinuationToken, "tok") << c.name;
    EXPECT_EQ(out.Objects.size(), c.objects.size()) << c.name;
    EXPECT_EQ(out.Prefixes, c.prefixes) << c.name;
  }
}

}  // namespace
}  // namespace vorerero::cmd
