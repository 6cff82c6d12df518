/*
 * Tests the tree walk on directory trees held in memory, then the walk pool, the choice of the
 * next part to append, the namespace locks and the pool of shared file readers. walkAll runs one
 * walk to its end and turns its results into plain strings, with "$" after the entry marked as
 * last, so that a case is a simple list comparison. The lock tests and the expiry test use
 * time-outs of milliseconds, as they have to wait them out.
 */
#include "cmd/fs/tree_walk.h"

#include <gtest/gtest.h>

#include "cmd/errors/storage_errors.h"
#include "cmd/fs/bg_append.h"
#include "cmd/fs/ns_lock.h"
#include "cmd/fs/testing/store_fixture.h"

namespace vorerero::cmd::fs {
namespace {

// A tree in memory: directory path relative to the bucket -> names.
using Tree = std::map<std::string, std::vector<std::string>>;

std::vector<std::string> walkAll(const Tree& tree, const std::string& prefix, const std::string& marker,
                                 bool recursive) {
  taskGroup tasks;
  auto isLeaf = [](const std::string&, const std::string& e) { return !e.ends_with('/'); };
  // Captures tree and isLeaf by reference. That holds because the receive loop below ends only
  // when the channel is closed, which comes after the last call of the lister.
  ListDirFunc lister = [&](const std::string& b, const std::string& dir, const std::string& filter) {
    auto it = tree.find(dir);
    return filterListEntries(b, dir, it == tree.end() ? std::vector<std::string>{} : it->second, filter, isLeaf);
  };
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto ch = startTreeWalk(tasks, "bucket", prefix, marker, recursive, lister, isLeaf, nullptr, ctx);
  std::vector<std::string> out;
  while (auto r = ch->Recv()) out.push_back(r->entry + (r->end ? "$" : ""));
  cancel();
  return out;
}

TEST(TreeWalkTest, MarkersPrefixesAndTheEnd) {
  const Tree tree = {{"", {"a", "b/", "c"}},
                     {"b/", {"x", "y"}},
                     {"photos/", {"2020/", "2021/"}},
                     {"photos/2020/", {"x.jpg", "y.jpg"}}};
  // In the case with prefix "photos/2020", the filter "2020" leaves one directory, the walk enters
  // it with marker "x.jpg", skips that name and reports "y.jpg" as the end. Prefix "photos/202"
  // without recursion reports both directories and enters neither.
  const struct {
    std::string prefix, marker;
    bool recursive;
    std::vector<std::string> want;
  } cases[] = {
      {"", "b/", false, {"c$"}},
      {"", "b/x", true, {"b/y", "c$"}},
      {"", "", true, {"a", "b/x", "b/y", "c$"}},
      {"", "", false, {"a", "b/", "c$"}},
      {"photos/2020", "photos/2020/x.jpg", true, {"photos/2020/y.jpg$"}},
      {"photos/202", "", false, {"photos/2020/", "photos/2021/$"}},
      {"zzz", "", true, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(walkAll(tree, c.prefix, c.marker, c.recursive), c.want) << c.prefix << " / " << c.marker;
  }
}

TEST(TreeWalkTest, Filters) {
  EXPECT_FALSE(delayIsLeafCheck({"a-b", "a/"}));
  EXPECT_TRUE(delayIsLeafCheck({"a", "b/"}));
  EXPECT_TRUE(delayIsLeafCheck({}));
  // Exact bytes: "A1" does not begin with "a".
  EXPECT_EQ(filterMatchingPrefix({"A1", "B", "a2"}, "a"), std::vector<std::string>{"a2"});
  // This list is not sorted, which shows that only the ends are cut: "b" stays between two
  // matches.
  EXPECT_EQ(filterMatchingPrefix({"a1", "b", "a2"}, "a"), (std::vector<std::string>{"a1", "b", "a2"}));
}

TEST(TreeWalkTest, EndingAWalkStopsItsTask) {
  Tree tree;
  // More names than the channel's 1000 places: after one receive at most 1001 can have been sent,
  // so the walk cannot finish by itself before the cancel.
  for (int i = 0; i < 3000; ++i) tree[""].push_back(fmt::format("n{:05d}", i));
  taskGroup tasks;
  auto isLeaf = [](const std::string&, const std::string& e) { return !e.ends_with('/'); };
  ListDirFunc lister = [&](const std::string& b, const std::string& dir, const std::string& filter) {
    return filterListEntries(b, dir, tree[dir], filter, isLeaf);
  };
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto ch = startTreeWalk(tasks, "bucket", "", "", true, lister, isLeaf, nullptr, ctx);
  ASSERT_TRUE(ch->Recv());
  cancel();  // the walk is blocked on its full channel
  // Returns only if the cancel wakes the blocked send; otherwise the test would hang here.
  tasks.JoinAll();
  EXPECT_EQ(tasks.size(), 0u);
}

TEST(TreeWalkPoolTest, OldestFirstExpiryAndStop) {
  // No task runs behind these walks. Copies share channel and context, so the test can watch a
  // parked walk through its own copy.
  auto walk = [] {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    return treeWalk{std::make_shared<treeWalkChan>(1), ctx, cancel};
  };
  const listParams key{"b", true, "m", "p"};
  {
    treeWalkPool pool(std::chrono::hours(1));
    treeWalk w1 = walk(), w2 = walk();
    pool.Set(key, w1);
    pool.Set(key, w2);
    // The channel pointer serves as the identity of a walk.
    EXPECT_EQ(pool.Release(key)->resultCh, w1.resultCh);
    EXPECT_EQ(pool.Release(key)->resultCh, w2.resultCh);
    EXPECT_FALSE(pool.Release(key));
    treeWalk w3 = walk();
    pool.Set(key, w3);
    pool.Stop();
    EXPECT_TRUE(w3.endCtx.Done());
    treeWalk late = walk();
    pool.Set(key, late);
    EXPECT_TRUE(late.endCtx.Done());
  }
  treeWalkPool quick(std::chrono::milliseconds(1));
  treeWalk w = walk();
  quick.Set(key, w);
  w.endCtx.Wait();  // ended by the expiry
  // Free of a race: expire removes a walk from the pool before it calls endWalk, so nothing is
  // left once the wait above returns.
  EXPECT_FALSE(quick.Release(key));
}

TEST(PartToAppendTest, NextInOrder) {
  auto meta = [](const std::vector<int64_t>& numbers) {
    fsMetaV1 m;
    for (int64_t n : numbers) m.AddObjectPart(n, "object" + std::to_string(n), "e", 1);
    return m;
  };
  // Part 4 does not follow 2, so nothing can be appended until part 3 is there.
  EXPECT_FALSE(partToAppend(meta({1, 2, 4}), meta({1, 2})));
  EXPECT_EQ(partToAppend(meta({1, 2, 3}), meta({1, 2}))->Number, 3);
  EXPECT_FALSE(partToAppend(meta({}), meta({})));
  // With nothing appended yet, only part 1 could come next.
  EXPECT_FALSE(partToAppend(meta({2, 3}), meta({})));
}

TEST(NSLockTest, ExclusiveSharedAndCleanup) {
  nsLockMap ns;
  dynamicTimeout quick(std::chrono::milliseconds(20), std::chrono::milliseconds(20));
  {
    auto w = takeNSLock(ns, "b", "o", false, quick);
    ASSERT_TRUE(w);
    auto second = takeNSLock(ns, "b", "o", false, quick);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Message(), "Operation timed out: o");
    // This hold is a temporary, released at the end of the statement. Together with the cleanup
    // after the failed second request, that leaves one entry for the count below.
    EXPECT_TRUE(takeNSLock(ns, "b", "", false, quick));  // no hierarchy
    EXPECT_EQ(ns.size(), 1u);
  }
  EXPECT_EQ(ns.size(), 0u);
  auto r1 = takeNSLock(ns, "b", "o", true, quick);
  auto r2 = takeNSLock(ns, "b", "o", true, quick);
  ASSERT_TRUE(r1 && r2);
  // Two readers share the lock, and a writer times out against them.
  EXPECT_FALSE(takeNSLock(ns, "b", "o", false, quick));
  // Releasing a name without entry neither fails nor makes one; the entry counted is "o", still
  // held by both readers.
  ns.Unlock("never", "locked", "id");
  EXPECT_EQ(ns.size(), 1u);
}

TEST(NSLockTest, Source) {
  auto loc = std::source_location::current();
  EXPECT_EQ(getSource(loc), fmt::format("[tree_walk_test.cpp:{}:TestBody()]", loc.line()));
}

class IOPoolTest : public testing::TempDirTest {};

// Both opens give the same reader, and it is closed with the second Close, not the first. Its
// entry then leaves the pool, and closing an unknown path is no error.
TEST_F(IOPoolTest, SharedReadersOfOnePath) {
  testing::writeFile(dir_ / "f", "x");
  fsIOPool pool;
  auto a = pool.Open(p("f"));
  auto b = pool.Open(p("f"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_FALSE(pool.Close(p("f")));
  EXPECT_FALSE((*a)->IsClosed());
  EXPECT_FALSE(pool.Close(p("f")));
  EXPECT_TRUE((*a)->IsClosed());
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_FALSE(pool.Close(p("never")));
  EXPECT_EQ(pool.Open(p("missing")).error(), errFileNotFound);
  EXPECT_EQ(pool.Write(p("missing")).error(), errFileNotFound);
  // Neither "new" nor "new/dir" exists, so Create has to make the parent directories as well.
  auto created = pool.Create(p("new/dir/f"));
  ASSERT_TRUE(created);
}

}  // namespace
}  // namespace vorerero::cmd::fs
