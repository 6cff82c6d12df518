/*
 * Pins down the parts of start-up that can be tested without starting a server: command-line and
 * .env parsing, durations, endpoint lists, the banner, the opening of the secrets storage and the
 * update notice. Many checks compare exact text, so a reworded message or a new version number has
 * to be changed here too. The secrets tests share fakeSettings, an in-memory settings row. Each of
 * them builds its own row and calls initDefaultSecretsStorage on it more than once, so that a
 * later call plays a restart on the same database.
 */
#include "cmd/startup/startup.h"

#include <gtest/gtest.h>

#include "cmd/startup/banner.h"
#include "cmd/startup/command_line.h"
#include "cmd/startup/net_helpers.h"
#include "cmd/startup/secrets_init.h"
#include "cmd/startup/update_notice.h"

namespace vorerero::startup {
namespace {

TEST(CommandLine, FlagsAndTheirForms) {
  // One line mixes the accepted forms: a short alias with its value in the next argument, a value
  // joined by '=', a switch without a value, and a word that belongs to no flag and so lands in
  // args. The program name at index 0 is not part of args.
  auto cl = ParseCommandLine({"vorerero", "-c", "f.props", "--listen=:1", "--enable-edp", "--hostnames", "a,b", "x"});
  ASSERT_TRUE(cl);
  EXPECT_EQ(cl->conf, "f.props");
  EXPECT_EQ(cl->listen, ":1");
  EXPECT_TRUE(cl->enableEDP);
  EXPECT_EQ(cl->hostnames, "a,b");
  EXPECT_EQ(cl->args, std::vector<std::string>{"x"});
  // A flag given with an empty value counts as given.
  auto empty = ParseCommandLine({"vorerero", "--conf", ""});
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->conf.has_value());
  EXPECT_EQ(*empty->conf, "");
  EXPECT_FALSE(ParseCommandLine({"vorerero"})->conf.has_value());
  // Three different refusals: an unknown flag, a flag whose value is missing at the end of the
  // line, and a switch given a value that is not a boolean.
  for (auto bad : std::vector<std::vector<std::string>>{
           {"vorerero", "--nope"}, {"vorerero", "--listen"}, {"vorerero", "--version=maybe"}}) {
    EXPECT_FALSE(ParseCommandLine(bad)) << bad[1];
  }
  EXPECT_TRUE(ParseCommandLine({"vorerero", "-h"})->help);
  EXPECT_EQ(VersionLine(), "vorerero version 3.2.6");
}

TEST(CommandLine, HelpLayout) {
  std::string help = HelpText("vrr");
  // rfind with position 0 can match only at the start, so a result of 0 means that the help text
  // begins with exactly this block, with the given program name in the usage line.
  EXPECT_EQ(
      help.rfind("NAME:\n  vorerero - Start object storage gateway.\n\nDESCRIPTION:\n"
                 "  Vorerero is a Amazon S3 compatible object storage gateway.\n\nUSAGE:\n  vrr [FLAGS] \n\nFLAGS:\n",
                 0),
      0u)
      << help;
  EXPECT_TRUE(help.ends_with("\n  \nVERSION:\n  3.2.6\n")) << help;
  // Every flag in order, the help flag last.
  size_t at = 0;
  for (auto f : {"--listen value", "--conf value, -c value", "--enable-edp", "--disable-edp", "--tika-url value",
                 "--hostnames value", "--accept-le-sa", "--version", "--help, -h"}) {
    // The search starts at the previous match, so a flag listed too early is not found and the
    // test stops there. The two leading spaces tie the match to the indented start of an entry.
    auto next = help.find(std::string("  ") + f, at);
    ASSERT_NE(next, std::string::npos) << f;
    at = next;
  }
  EXPECT_NE(help.find("Tika server URL (e.g http://localhost:9998/)"), std::string::npos);
}

TEST(DotEnv, ParsesOrRefusesTheWholeFile) {
  // Covers an export prefix, spaces around '=', both kinds of quotes, a trailing blank after a
  // quoted value and a comment behind an unquoted one.
  auto v = parseDotEnv("# comment\nA=1\nexport B = \"two words\"\n\nC='x' \nD=v # note\n");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (std::map<std::string, std::string>{{"A", "1"}, {"B", "two words"}, {"C", "x"}, {"D", "v"}}));
  // The valid first line does not survive: one malformed line makes the whole result empty, so a
  // caller never gets half a file.
  EXPECT_FALSE(parseDotEnv("A=1\nnot a line\n"));
}

TEST(Durations, SyncJobTimeoutForms) {
  using namespace std::chrono;
  struct Case {
    std::string text;
    std::optional<nanoseconds> want;
  };
  // A bare "0" needs no unit, while "5" is refused for lacking one. Units add up, so "1h30m" is 60
  // + 30 = 90 minutes, and "1.s" shows that a point may stand without digits after it. The bytes
  // c2 b5 are the UTF-8 form of the micro sign; the escape ends there because 's' is not a hex
  // digit.
  const Case cases[] = {
      {"120s", seconds(120)},       {"1h30m", minutes(90)},
      {"1.5s", milliseconds(1500)}, {"-2m", minutes(-2)},
      {"0", nanoseconds(0)},        {"300ms", milliseconds(300)},
      {"10us", microseconds(10)},   {"10\xc2\xb5s", microseconds(10)},
      {"5", std::nullopt},          {"s", std::nullopt},
      {"1d", std::nullopt},         {"", std::nullopt},
      {"1.s", seconds(1)},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDuration(c.text), c.want) << c.text;
}

TEST(NetHelpers, SplitSortAndEndpoints) {
  EXPECT_EQ(sortIPs({"10.0.0.5", "127.0.0.1", "10.0.0.7", "localhost"}),
            (std::vector<std::string>{"localhost", "10.0.0.7", "10.0.0.5", "127.0.0.1"}));
  // Brackets and the zone after '%' are both dropped from the host. Without brackets a second
  // colon is ambiguous, which is why "a:b:c" is refused below.
  auto hp = splitHostPort("[fe80::1%eth0]:9000");
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->host, "fe80::1");
  EXPECT_EQ(hp->port, "9000");
  EXPECT_EQ(splitHostPort(":9090")->host, "");
  EXPECT_FALSE(splitHostPort("nocolon"));
  EXPECT_FALSE(splitHostPort("a:b:c"));
  EXPECT_EQ(GetAPIEndpoints("example.com:9000", true), std::vector<std::string>{"https://example.com:9000"});
  // An address without a host expands to the machine's own addresses, which differ from host to
  // host, so the test fixes just the last entry, the loopback one.
  auto all = GetAPIEndpoints(":9090", false);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), "http://127.0.0.1:9090");
}

TEST(Banner, WarningsFollowTLSAndUser) {
  // The two booleans are TLS and root, in that order: here TLS is off and the process runs as
  // root, so both warnings are due.
  auto plainRoot = startupBanner(":9090", {"http://127.0.0.1:9090"}, false, true);
  EXPECT_NE(plainRoot.find("  http://127.0.0.1:9090\n  listening on all interfaces (0.0.0.0:9090)\n"),
            std::string::npos)
      << plainRoot;
  auto sep = plainRoot.find(std::string(60, '-') + " \n");
  auto tls = plainRoot.find("- TLS is disabled\n");
  auto root = plainRoot.find("- Running Vorerero as root\n");
  ASSERT_NE(sep, std::string::npos);
  EXPECT_LT(sep, tls);
  EXPECT_LT(tls, root);
  // From sep + 1 a line of exactly 60 dashes has 59 left and cannot match again, so this rejects a
  // second separator as well as a longer one.
  EXPECT_EQ(plainRoot.find(std::string(60, '-'), sep + 1), std::string::npos);  // one separator
  auto secure = startupBanner(":9090", {}, true, false);
  // With TLS on and an ordinary user there is nothing to warn about, so the separator must be
  // missing too.
  EXPECT_EQ(secure.find("---"), std::string::npos);
  EXPECT_EQ(secure.find("\x1b["), std::string::npos);  // not a terminal
}

// The facade's settings row in memory.
struct fakeSettings {
  // The type "none" with an empty hash is the state before a first start. The writes counter lets
  // tests tell a start that recorded something from one that merely read the row.
  std::string type = "none", hash;
  int writes = 0;
  // The callbacks capture this, so the fake must outlive the settings it hands out. Settings made
  // by separate calls on one fake see the same row. The approle string fills both the ID and the
  // secret, so leaving it out gives an incomplete Vault configuration.
  SecretsSettings settings(std::string passphrase, std::string vaultEndpoint = "", const std::string& approle = "") {
    SecretsSettings s;
    s.SecretStorageInfo = [this](const Context&) -> Result<std::tuple<std::string, std::string>> {
      return std::tuple{type, hash};
    };
    s.SetSecretStorageInfo = [this](const Context&, const std::string& t, const std::string& h) {
      type = t;
      hash = h;
      ++writes;
      return Error();
    };
    s.Config.Postgres.MasterPassphrase = std::move(passphrase);
    s.Config.Vault.Endpoint = std::move(vaultEndpoint);
    s.Config.Vault.ApproleID = approle;
    s.Config.Vault.ApproleSecret = approle;
    // A memory storage takes the place of Vault, so the tests need no server; the configuration
    // passed in is ignored.
    s.NewVaultStorage = [](const bridge::VaultSecretsConfig&) -> Result<std::shared_ptr<secrets::SecretsStorage>> {
      return secrets::NewMemoryStorage();
    };
    return s;
  }
};

TEST(SecretsInit, KindIsRecordedOnceAndThePassphraseKept) {
  auto ctx = Context::Background();
  fakeSettings db;
  // First start without a passphrase: refused, nothing recorded.
  auto r = initDefaultSecretsStorage(ctx, db.settings(""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "a master passphrase must be set when using postgres for secrets storage");
  EXPECT_EQ(db.writes, 0);
  auto opened = initDefaultSecretsStorage(ctx, db.settings("Secret"));
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)->ID(), "default");
  EXPECT_EQ(db.type, "postgres");
  // A salted, stretched record: not the bare digest a guess is tested on.
  EXPECT_TRUE(db.hash.starts_with("pbkdf2-sha256$600000$")) << db.hash;
  EXPECT_EQ(db.hash.find(passphraseDigest("Secret")), std::string::npos);
  // One value differs only in case and the other merely begins with the right passphrase, so the
  // comparison has to be exact and cover the full length.
  for (auto other : {"secret", "Secret2"}) {
    auto again = initDefaultSecretsStorage(ctx, db.settings(other));
    ASSERT_FALSE(again) << other;
    EXPECT_EQ(again.error().Message(),
              "secrets storage passphrase does not match the one Vorerero was first started with");
  }
  // A Vault endpoint added later does not change the recorded kind.
  EXPECT_TRUE(initDefaultSecretsStorage(ctx, db.settings("Secret", "http://vault", "x")));
  // Of all the starts above only the first successful one wrote the row; refused and repeated
  // starts leave it alone.
  EXPECT_EQ(db.writes, 1);
}

// A store first started before the passphrase was stretched keeps its
// record and opens as before.
TEST(SecretsInit, OlderRecordStillOpens) {
  auto ctx = Context::Background();
  fakeSettings db;
  db.type = "postgres";
  db.hash = passphraseDigest("Secret");
  EXPECT_TRUE(initDefaultSecretsStorage(ctx, db.settings("Secret")));
  auto wrong = initDefaultSecretsStorage(ctx, db.settings("secret"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(),
            "secrets storage passphrase does not match the one Vorerero was first started with");
  EXPECT_EQ(db.writes, 0);
  // A successful open does not rewrite the old digest in the newer form, so code that checks
  // passphrases has to keep accepting both.
  EXPECT_EQ(db.hash, passphraseDigest("Secret"));
}

TEST(SecretsInit, VaultAndUnknownKinds) {
  auto ctx = Context::Background();
  fakeSettings db;
  // The endpoint alone selects Vault on a first start. The missing approle fields are noticed
  // before the row is written, so a corrected configuration can still start afresh.
  auto r = initDefaultSecretsStorage(ctx, db.settings("", "http://vault"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "vault secrets config requires the fields 'endpoint', 'approleId', 'approleSecret");
  EXPECT_EQ(db.writes, 0);
  ASSERT_TRUE(initDefaultSecretsStorage(ctx, db.settings("", "http://vault", "role")));
  EXPECT_EQ(db.type, "vault");
  // A later start of a vault database ignores the passphrase.
  EXPECT_TRUE(initDefaultSecretsStorage(ctx, db.settings("anything", "http://vault", "role")));
  // Without a Vault storage in the build, a Vault database does not start.
  auto noVault = db.settings("", "http://vault", "role");
  // An empty std::function stands for a build without Vault support. The row already says "vault",
  // so the start has to fail instead of falling back to another kind.
  noVault.NewVaultStorage = nullptr;
  auto refused = initDefaultSecretsStorage(ctx, noVault);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("could not instantiate vault storage: "))
      << refused.error().Message();
  // A kind that is neither "none" nor a known one is an error, not a first start; otherwise the
  // existing record would be overwritten.
  db.type = "tape";
  auto unknown = initDefaultSecretsStorage(ctx, db.settings("x"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unknown secret storage type \"tape\"");
}

// A settings row that cannot be read or written ends the start with the
// store's own error; a failed write hands out no storage.
TEST(SecretsInit, SettingsRowFailuresAreReturned) {
  auto ctx = Context::Background();
  fakeSettings db;
  auto unreadable = db.settings("Secret");
  // Only the reading callback is replaced; the rest of the settings stay usable, so the error can
  // come from nowhere else. The exact comparison below shows that the message is passed on without
  // a prefix.
  unreadable.SecretStorageInfo = [](const Context&) -> Result<std::tuple<std::string, std::string>> {
    return Unexpected(errors::New("settings row unreadable"));
  };
  auto r = initDefaultSecretsStorage(ctx, unreadable);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "settings row unreadable");
  auto unwritable = db.settings("Secret");
  unwritable.SetSecretStorageInfo = [](const Context&, const std::string&, const std::string&) {
    return errors::New("settings row unwritable");
  };
  auto w = initDefaultSecretsStorage(ctx, unwritable);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "settings row unwritable");
  EXPECT_EQ(db.type, "none");  // the next start is again a first start
}

TEST(UpdateNotice, FeedAndVersionOrder) {
  // The feed holds two items, and the first in document order is taken without comparing versions,
  // so the feed is expected to list the newest release first.
  auto rss = firstFeedItem(
      "<rss><channel><title>r</title><item><title>v3.3.0</title><link>https://r/3.3.0</link></item>"
      "<item><title>v3.2.0</title></item></channel></rss>");
  ASSERT_TRUE(rss);
  EXPECT_EQ(rss->title, "v3.3.0");
  EXPECT_EQ(rss->link, "https://r/3.3.0");
  // Atom keeps the address in the href attribute, where RSS has it as the text of the link
  // element.
  auto atom = firstFeedItem("<feed><entry><title>3.4.0</title><link href=\"https://r/a\"/></entry></feed>");
  ASSERT_TRUE(atom);
  EXPECT_EQ(atom->link, "https://r/a");
  EXPECT_FALSE(firstFeedItem("<rss><channel></channel></rss>"));
  EXPECT_FALSE(firstFeedItem("not xml"));
  struct Case {
    std::string latest, current;
    bool newer;
  };
  // Parts compare as numbers: 10 is greater than 6, so 3.2.10 is newer than 3.2.6, although it
  // sorts lower as text. A leading "v" and build metadata after '+' do not count, a release ranks
  // above its own rc1, and a title that is no version never counts as newer.
  const Case cases[] = {{"v3.3.0", "3.2.6", true},    {"3.2.6", "3.2.6", false},       {"3.2.10", "3.2.6", true},
                        {"3.2.5", "3.2.6", false},    {"Release 4", "3.2.6", false},   {"3.3.0-rc1", "3.2.6", true},
                        {"3.2.6", "3.2.6-rc1", true}, {"3.2.6+build7", "3.2.6", false}};
  for (const auto& c : cases) EXPECT_EQ(foundNewVersion(c.latest, c.current), c.newer) << c.latest;
  // No feed address: no request, no notice.
  EXPECT_EQ(updateNotice("", "3.2.6"), "");
}

}  // namespace
}  // namespace vorerero::startup
