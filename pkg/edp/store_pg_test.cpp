// The policy store on a throwaway migrated database: each operation's
// codes, keyset pages while rows come and go, and markers.
#include <gtest/gtest.h>

#include "pkg/base/encoding.h"
#include "pkg/base/testing/error_matchers.h"
#include "pkg/edp/store.h"
#include "pkg/pdb/testing/recording.h"
#include "pkg/pdb/testing/scoped_database.h"

namespace vorerero::edp {
namespace {

// Builds a policy document by plain concatenation. Nothing is escaped, so id and name must not
// hold quotes, and extra goes in raw before the closing brace, so it must start with a comma. An
// empty id or name still gives readable JSON, which lets the tests reach the checks behind the
// parser.
std::string doc(const std::string& id, const std::string& name = "scan", const std::string& extra = "") {
  return R"({"id":")" + id + R"(","name":")" + name +
         R"(","created-by":"admin","created-at":"2026-03-04T05:06:07.123456Z",)"
         R"("conditions":[{"filetype-filter":{"filetype":["pdf"]}}],"actions":[{"action":"encrypt"}])" +
         extra + "}";
}

class PolicyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SCOPED_DATABASE_REQUIRE(database_);
    db_ = pdb::DB(database_.NewPool(4), pdb::Flavor::kPostgres, pdb::Pool());
  }
  // Runs before the members are destroyed, so the pool is closed while the database still exists.
  // DatabaseFailures has closed the handle by then, so Close runs twice in that test.
  void TearDown() override { db_.Close(); }

  // A failed ASSERT_EQ returns from this helper only; the calling test goes on and the id is in
  // the message to tell which create failed.
  void create(const std::string& id) { ASSERT_EQ(store().CreatePolicy(ctx_, doc(id), "").second, 0) << id; }
  // A new dbSys for each operation, so that only the database carries anything from one call to
  // the next.
  dbSys store() { return dbSys(db_, log_); }
  // The ids of every page from the start with max-items n.
  std::vector<std::vector<std::string>> pages(uint64_t n) {
    std::vector<std::vector<std::string>> out;
    std::string marker;
    // With five rows and n = 2: the empty marker gives a and b, b's marker gives c and d, d's
    // marker gives e with an empty marker, which ends the loop. The bound of 10 pages stops a
    // marker that never runs out from hanging the test.
    do {
      auto [page, c] = store().ListPolicies(ctx_, n, marker);
      EXPECT_EQ(c, 0);
      if (!page) break;
      out.emplace_back();
      for (const auto& p : page->Policies) out.back().push_back(p.ID);
      // The flag and the marker must agree on every page: a truncated page without a marker could
      // not be continued.
      EXPECT_EQ(page->IsTruncated, !page->Marker.empty());
      marker = page->Marker;
    } while (!marker.empty() && out.size() < 10);
    return out;
  }

  Context ctx_ = Context::Background();
  pdb::testing::ScopedDatabase database_{"t_edp_"};
  // Declared after database_, so it is destroyed before it.
  pdb::DB db_;
  std::shared_ptr<pdb::testing::RecordingLogger> log_ = std::make_shared<pdb::testing::RecordingLogger>();
};

// Refused documents fall into two groups: those that do not parse, and those that parse but repeat
// an id or leave a required field empty. The second group shares one code.
TEST_F(PolicyStoreTest, CreateCodes) {
  auto [made, c] = store().CreatePolicy(ctx_, doc("p1"), "scans PDFs");
  ASSERT_EQ(c, 0);
  // No "updated-at" key appears because the document sets none.
  EXPECT_EQ(made->ToJSON().dump(),
            R"({"id":"p1","name":"scan","description":"scans PDFs","created-at":"2026-03-04T05:06:07.123456Z",)"
            R"("created-by":"admin"})");
  struct Case {
    const char* name;
    std::string document;
    ErrorCode want;
  };
  const Case cases[] = {
      {"the id exists", doc("p1"), code::kPolicyAlreadyExists},
      {"empty id", doc(""), code::kPolicyAlreadyExists},
      {"empty name", doc("p2", ""), code::kPolicyAlreadyExists},
      {"no created-by", R"({"id":"p3","name":"n","created-at":"2026-01-01T00:00:00Z"})", code::kPolicyAlreadyExists},
      {"no created-at", R"({"id":"p4","name":"n","created-by":"a"})", code::kPolicyAlreadyExists},
      {"unreadable", "{", code::kMalformedPolicyDocument},
      {"empty", "", code::kMalformedPolicyDocument},
  };
  for (const Case& k : cases) {
    auto [reply, got] = store().CreatePolicy(ctx_, k.document, "");
    EXPECT_EQ(got, k.want) << k.name;
    EXPECT_FALSE(reply) << k.name;
  }
  // A limit of 0 returns all rows in one page, so this shows that none of the refused documents
  // left a row behind.
  EXPECT_EQ(pages(0), (std::vector<std::vector<std::string>>{{"p1"}}));
  ASSERT_FALSE(log_->Entries().empty());
  // Entry 0 belongs to the first refused case: the successful create before it logged nothing.
  EXPECT_EQ(log_->Entries()[0].Message, "could not create new policy");
}

TEST_F(PolicyStoreTest, NoDescriptionIsNullAndReadsEmpty) {
  create("p1");
  // Asks the column directly, since the replies show an empty string and can not tell NULL from
  // "".
  auto stored = db_.QueryRow(ctx_, "SELECT description IS NULL FROM edp_policies WHERE id = 'p1'");
  ASSERT_OK(stored);
  EXPECT_TRUE(*stored->Get<bool>(0));
  auto [got, c] = store().GetPolicy(ctx_, "p1");
  ASSERT_EQ(c, 0);
  EXPECT_EQ(got->Info.Description, "");
  auto [page, lc] = store().ListPolicies(ctx_, 0, "");
  ASSERT_EQ(lc, 0);
  EXPECT_EQ(page->ToJSON().dump(),
            R"({"is-truncated":false,"marker":"","policies":[{"id":"p1","name":"scan","description":"",)"
            R"("created-at":"2026-03-04T05:06:07.123456Z","created-by":"admin"}]})");
}

TEST_F(PolicyStoreTest, GetWritesTheDocumentAsOneString) {
  create("p1");
  auto [got, c] = store().GetPolicy(ctx_, "p1");
  ASSERT_EQ(c, 0);
  auto j = got->ToJSON();
  ASSERT_TRUE(j["policy"].is_string());
  // Compared with the parsed document written out again, not with the text sent in, so the layout
  // of the input plays no part.
  EXPECT_EQ(j["policy"].get<std::string>(), ParsePolicy(doc("p1"))->String());
  EXPECT_EQ(store().GetPolicy(ctx_, "nope").second, code::kNoSuchPolicy);
  // Deleting an unknown id also answers 0, so the code alone does not prove a removal; the last
  // GetPolicy does.
  EXPECT_EQ(store().DeletePolicy(ctx_, "nope"), 0);
  EXPECT_EQ(store().DeletePolicy(ctx_, "p1"), 0);
  EXPECT_EQ(store().GetPolicy(ctx_, "p1").second, code::kNoSuchPolicy);
}

TEST_F(PolicyStoreTest, UpdateCodesAndWhatAnUpdateWrites) {
  create("p1");
  EXPECT_EQ(store().UpdatePolicy(ctx_, doc("p1"), "").second, code::kMissingUpdateDate);
  EXPECT_EQ(store().UpdatePolicy(ctx_, "[", "").second, code::kMalformedPolicyDocument);
  // An empty name counts as a malformed document here, while CreatePolicy answers the same mistake
  // with kPolicyAlreadyExists. The update date is given so that its absence is not what gets
  // reported.
  EXPECT_EQ(store().UpdatePolicy(ctx_, doc("p1", "", R"(,"updated-at":"2026-05-06T07:08:09Z")"), "").second,
            code::kMalformedPolicyDocument);
  const std::string updated = doc("p1", "renamed", R"(,"updated-at":"2026-05-06T07:08:09Z")");
  EXPECT_EQ(store().UpdatePolicy(ctx_, doc("ghost", "x", R"(,"updated-at":"2026-05-06T07:08:09Z")"), "").second,
            code::kNoSuchPolicy);
  auto [reply, c] = store().UpdatePolicy(ctx_, updated, "now described");
  ASSERT_EQ(c, 0);
  EXPECT_EQ(reply->Name, "renamed");
  auto [got, gc] = store().GetPolicy(ctx_, "p1");
  ASSERT_EQ(gc, 0);
  auto [page, lc] = store().ListPolicies(ctx_, 0, "");
  ASSERT_EQ(lc, 0);
  // Reading one policy and listing must both show the new values; the check after the loop covers
  // the name inside the stored document, which is held apart from these fields.
  for (const PolicyInfo& info : {got->Info, page->Policies.at(0)}) {
    EXPECT_EQ(info.Name, "renamed");
    EXPECT_EQ(info.Description, "now described");
    ASSERT_TRUE(info.UpdatedAt);
    EXPECT_EQ(FormatRFC3339(*info.UpdatedAt), "2026-05-06T07:08:09Z");
  }
  EXPECT_EQ(ParsePolicy(got->Document)->Name, "renamed");
}

TEST_F(PolicyStoreTest, KeysetPages) {
  for (const char* id : {"a", "b", "c", "d", "e"}) create(id);
  using P = std::vector<std::vector<std::string>>;
  EXPECT_EQ(pages(2), (P{{"a", "b"}, {"c", "d"}, {"e"}}));
  EXPECT_EQ(pages(0), (P{{"a", "b", "c", "d", "e"}}));
  EXPECT_EQ(pages(5), (P{{"a", "b", "c", "d", "e"}}));
  // The largest uint64_t: adding one to it wraps to 0 and a signed 64-bit cast makes it -1, yet it
  // must still mean a limit that no table reaches.
  EXPECT_EQ(pages(uint64_t(-1)), (P{{"a", "b", "c", "d", "e"}}));
  ASSERT_EQ(store().DeletePolicy(ctx_, "c"), 0);
  ASSERT_EQ(store().DeletePolicy(ctx_, "e"), 0);
  ASSERT_EQ(store().DeletePolicy(ctx_, "d"), 0);
  EXPECT_EQ(pages(2), (P{{"a", "b"}})) << "exactly one full page: not truncated";
}

TEST_F(PolicyStoreTest, PagesWhileRowsComeAndGo) {
  for (const char* id : {"a", "b", "c", "d"}) create(id);
  auto [first, c] = store().ListPolicies(ctx_, 2, "");
  ASSERT_EQ(c, 0);
  ASSERT_TRUE(first->IsTruncated);
  // The row the marker names goes, an unseen one goes, a new one comes.
  ASSERT_EQ(store().DeletePolicy(ctx_, "b"), 0);
  ASSERT_EQ(store().DeletePolicy(ctx_, "c"), 0);
  create("a2");
  auto [second, c2] = store().ListPolicies(ctx_, 2, first->Marker);
  ASSERT_EQ(c2, 0);
  ASSERT_EQ(second->Policies.size(), 2u);
  EXPECT_EQ(second->Policies[0].ID, "d");
  // By id "a2" would sort before "d"; it comes last because it was inserted last. The two rows
  // left fill the page exactly, so nothing is truncated.
  EXPECT_EQ(second->Policies[1].ID, "a2");
  EXPECT_FALSE(second->IsTruncated);
}

TEST_F(PolicyStoreTest, Markers) {
  for (const char* id : {"a", "b"}) create(id);
  auto b64 = [](const std::string& s) { return encoding::Base64Encode(s); };
  struct Case {
    std::string marker;
    ErrorCode want;
    size_t rows;
  };
  // A marker needs Base64 around a JSON object whose sequence, if present, is an integer that fits
  // int64_t; 99999999999999999999 does not. A missing sequence counts as 0, and 0 or -4 lies
  // before both rows. The key matches in either case, so "Sequence":1 skips a and leaves one row.
  const Case cases[] = {
      {"not base64!", code::kInvalidMarker, 0},
      {b64("[1]"), code::kInvalidMarker, 0},
      {b64("{"), code::kInvalidMarker, 0},
      {b64(R"({"sequence":"1"})"), code::kInvalidMarker, 0},
      {b64(R"({"sequence":1.5})"), code::kInvalidMarker, 0},
      {b64(R"({"sequence":99999999999999999999})"), code::kInvalidMarker, 0},
      {b64(R"({"id":"a"})"), 0, 2},
      {b64(R"({"sequence":0})"), 0, 2},
      {b64(R"({"sequence":-4})"), 0, 2},
      {b64(R"({"Sequence":1})"), 0, 1},
  };
  for (const Case& k : cases) {
    auto [page, got] = store().ListPolicies(ctx_, 0, k.marker);
    EXPECT_EQ(got, k.want) << k.marker;
    if (page) {
      EXPECT_EQ(page->Policies.size(), k.rows) << k.marker;
    }
  }
  auto [page, c] = store().ListPolicies(ctx_, 1, "");
  ASSERT_EQ(c, 0);
  auto decoded = encoding::Base64Decode(page->Marker);
  ASSERT_OK(decoded);
  EXPECT_EQ(*decoded, R"({"sequence":1,"id":"a"})");
}

TEST_F(PolicyStoreTest, PoliciesLoadOldestFirst) {
  for (const char* id : {"z", "a", "m"}) create(id);
  // Updating the oldest policy must not move it: the load follows insertion, neither the id nor
  // the update time.
  ASSERT_EQ(store().UpdatePolicy(ctx_, doc("z", "scan", R"(,"updated-at":"2026-05-06T07:08:09Z")"), "").second, 0);
  auto all = store().getPolicies(ctx_);
  ASSERT_OK(all);
  std::vector<std::string> ids;
  for (const Policy& p : *all) ids.push_back(p.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"z", "a", "m"}));
}

TEST_F(PolicyStoreTest, DatabaseFailures) {
  create("p1");
  // Valid JSON that the column accepts, but conditions is a number, so reading it back as a policy
  // fails. One such row fails the whole list and the whole load.
  ASSERT_OK(db_.Exec(ctx_, R"(UPDATE edp_policies SET policy = '{"conditions":5}' WHERE id = 'p1')"));
  EXPECT_EQ(store().GetPolicy(ctx_, "p1").second, code::kReadFailure) << "a stored document that does not read";
  EXPECT_EQ(store().ListPolicies(ctx_, 0, "").second, code::kListFailure);
  EXPECT_FALSE(store().getPolicies(ctx_));
  db_.Close();
  // Carries an update date, so that UpdatePolicy gets past its document checks and fails at the
  // closed database instead.
  const std::string updated = doc("p1", "x", R"(,"updated-at":"2026-05-06T07:08:09Z")");
  EXPECT_EQ(store().CreatePolicy(ctx_, doc("p2"), "").second, code::kUnknownError);
  EXPECT_EQ(store().UpdatePolicy(ctx_, updated, "").second, code::kUpdateFailure);
  EXPECT_EQ(store().GetPolicy(ctx_, "p1").second, code::kReadFailure);
  EXPECT_EQ(store().DeletePolicy(ctx_, "p1"), code::kDeleteFailure);
  EXPECT_EQ(store().ListPolicies(ctx_, 0, "").second, code::kListFailure);
  EXPECT_EQ(store().checkConnectivity(ctx_).Message(), "can not verify database connectivity");
  std::vector<std::string> messages;
  for (const auto& e : log_->Entries()) messages.push_back(e.Message);
  // Seven entries for nine failures: getPolicies and checkConnectivity return their error without
  // logging it.
  EXPECT_EQ(messages, (std::vector<std::string>{"get policy with id: \"p1\"", "could not list policies",
                                                "could not create new policy", "could not update policy",
                                                "get policy with id: \"p1\"", "delete policy with id: \"p1\"",
                                                "could not list policies"}));
}

}  // namespace
}  // namespace vorerero::edp
