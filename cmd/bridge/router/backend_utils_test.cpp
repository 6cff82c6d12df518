/*
 * Checks the merging of listing pages: trimming and markers, duplicate names, and the backend
 * maps. Pages are built by page(), fed in under made-up backend IDs, and the merged result is
 * compared by name through names(). No server or fixture is involved, since the merger works on
 * plain values.
 */
#include "cmd/bridge/router/backend_utils.h"

#include <gtest/gtest.h>

namespace vorerero::bridge::router {
namespace {

// The names keep the order given, so a case can pass unsorted input and see the merger sort it.
cmd::ListObjectsInfo page(std::vector<std::string> objects, std::vector<std::string> prefixes, bool truncated = false,
                          std::string marker = "") {
  cmd::ListObjectsInfo p{.IsTruncated = truncated, .NextMarker = std::move(marker)};
  for (auto& name : objects) {
    cmd::ObjectInfo oi;
    oi.Name = std::move(name);
    p.Objects.push_back(std::move(oi));
  }
  p.Prefixes = std::move(prefixes);
  return p;
}

std::vector<std::string> names(const cmd::ListObjectsInfo& info) {
  std::vector<std::string> out;
  for (const auto& oi : info.Objects) out.push_back(oi.Name);
  return out;
}

TEST(MutableListObjectsInfo, TrimsTheGreatestEntriesAndMarksTheLastKept) {
  struct Case {
    std::string name;
    cmd::ListObjectsInfo in;
    int64_t max;
    std::vector<std::string> objects, prefixes;
    bool truncated;
    std::string marker;
  };
  // In the row with objects a, c and prefix b/ at maximum 2, one entry is too many; c is the
  // greatest and goes, and the marker is b/, a prefix. The tie row has x/ as object and prefix:
  // the test for a greater object fails on equal names, so the prefix is dropped.
  const Case cases[] = {
      {"fewer than the maximum: sorted, the page's own flag",
       page({"c", "a"}, {"b/"}, true, "m"),
       10,
       {"a", "c"},
       {"b/"},
       true,
       "m"},
      {"an object beyond the maximum goes", page({"a", "c"}, {"b/"}), 2, {"a"}, {"b/"}, true, "b/"},
      {"a prefix beyond the maximum goes", page({"a", "b"}, {"z/"}), 2, {"a", "b"}, {}, true, "b"},
      {"on a tie the prefix goes", page({"x/"}, {"x/"}), 1, {"x/"}, {}, true, "x/"},
      {"only prefixes", page({}, {"c/", "a/", "b/"}), 2, {}, {"a/", "b/"}, true, "b/"},
      {"maximum 0 keeps nothing and has no marker", page({"a"}, {"b/"}), 0, {}, {}, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MutableListObjectsInfo m;
    m.AddListObjectsInfo("x", c.in);
    cmd::ListObjectsInfo out = m.ToListObjectsInfo(c.max);
    EXPECT_EQ(names(out), c.objects);
    EXPECT_EQ(out.Prefixes, c.prefixes);
    EXPECT_EQ(out.IsTruncated, c.truncated);
    EXPECT_EQ(out.NextMarker, c.marker);
  }
}

TEST(MutableListObjectsInfo, ANameReportedTwiceIsListedOnceWithBothBackends) {
  MutableListObjectsInfo m;
  cmd::ListObjectsInfo first = page({"a"}, {"p/"}, true, "a");
  // The two ETags differ so that the result shows which page's object was kept; the names alone
  // could not tell.
  first.Objects[0].ETag = "from-x";
  cmd::ListObjectsInfo second = page({"a", "b"}, {"p/"});
  second.Objects[0].ETag = "from-y";
  m.AddListObjectsInfo("x", first);
  m.AddListObjectsInfo("y", second);
  // 1000 is far above the three entries, so no trimming happens and the flag and marker can come
  // only from the first page.
  cmd::ListObjectsInfo out = m.ToListObjectsInfo(1000);

  ASSERT_EQ(names(out), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(out.Objects[0].ETag, "from-x") << "the object first added is kept";
  EXPECT_EQ(out.ObjectBackends["a"], (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(out.ObjectBackends["b"], (std::vector<std::string>{"y"}));
  EXPECT_EQ(out.PrefixBackends["p/"], (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(out.IsTruncated) << "a truncated page added before an untruncated one";
  EXPECT_EQ(out.NextMarker, "a");
}

TEST(MutableListObjectsInfo, TrimmedNamesStayInTheBackendMaps) {
  MutableListObjectsInfo m;
  m.AddListObjectsInfo("x", page({"a", "b", "c"}, {}));
  cmd::ListObjectsInfo out = m.ToListObjectsInfo(1);
  EXPECT_EQ(names(out), std::vector<std::string>{"a"});
  // Two of the three objects are cut, yet the map still has all three names; its size is therefore
  // no count of the entries listed.
  EXPECT_EQ(out.ObjectBackends.size(), 3u);
}

}  // namespace
}  // namespace vorerero::bridge::router
