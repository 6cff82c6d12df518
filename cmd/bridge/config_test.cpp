/*
 * Decodes small configuration texts and checks the values, the defaults and the exact error
 * messages. The tests start from kRequired, which holds the required keys and nothing else, and
 * append lines to it or take lines away.
 */
#include "cmd/bridge/config.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vorerero::bridge {
namespace {

// Each line starts with its key and a space, which the line matching in the missing-key test
// depends on.
const char* kRequired =
    "dsn = postgres://db\n"
    "cache.remotes = a:1\n"
    "cache.dataShards = 2\n"
    "cache.parityShards = 1\n"
    "cache.performanceProfile = fast\n"
    "cache.obfuscateShards = Yes\n";

// A parse failure and a decode failure both come back as the error of the result.
Result<FileConfig> decode(const std::string& text) {
  VORERERO_TRY(auto p, properties::Parse(text));
  return decodeFileConfig(p);
}

TEST(DecodeFileConfig, ValuesAndDefaults) {
  // The appended cache.remotes repeats a key of kRequired and replaces it: a:1 is gone from the
  // expected list. Spaces around entries and empty entries between semicolons are dropped too.
  auto c = decode(std::string(kRequired) +
                  "cache.remotes =  h1:9 ; ; h2:9  ;h3:9\n"
                  "secrets.vault.endpoint = http://127.0.0.1:8200\n"
                  "https.certFile = /etc/c.pem\n");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->DataSourceName, "postgres://db");
  EXPECT_EQ(c->Cache.Remotes, (std::vector<std::string>{"h1:9", "h2:9", "h3:9"}));
  EXPECT_EQ(c->Cache.DataShards, 2);
  EXPECT_EQ(c->Cache.ParityShards, 1);
  EXPECT_TRUE(c->Cache.ObfuscateShards);
  EXPECT_EQ(c->Cache.CAFile, "");
  EXPECT_EQ(c->Secrets.Vault.Endpoint, "http://127.0.0.1:8200");
  EXPECT_EQ(c->Secrets.Vault.RetryDelay, "1s");
  EXPECT_EQ(c->Secrets.Postgres.MasterPassphrase, "");
  EXPECT_EQ(c->HTTPS.CertFile, "/etc/c.pem");
}

TEST(DecodeFileConfig, MissingRequiredKeysAndBadValues) {
  struct Case {
    std::string drop;     // the line of kRequired left out
    std::string replace;  // or the line put in its place
    std::string want;
  };
  std::vector<Case> cases = {
      {"dsn", "", "missing required key dsn"},
      {"cache.remotes", "", "missing required key cache.remotes"},
      {"cache.dataShards", "", "missing required key cache.dataShards"},
      {"cache.obfuscateShards", "", "missing required key cache.obfuscateShards"},
      {"cache.performanceProfile", "", "missing required key cache.performanceProfile"},
      {"cache.parityShards", "cache.parityShards = one\n", "cache.parityShards: invalid integer \"one\""},
  };
  for (const auto& c : cases) {
    std::string text;
    std::istringstream in(kRequired);
    for (std::string line; std::getline(in, line);) {
      // The added space makes the whole key match, not just the beginning of a longer one.
      if (line.starts_with(c.drop + " ")) {
        // An empty replacement drops the line; any other must bring its own newline.
        text += c.replace;
      } else {
        text += line + "\n";
      }
    }
    auto got = decode(text);
    ASSERT_FALSE(got) << c.drop;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(DecodeFileConfig, BooleanForms) {
  // The later line overrides Yes from kRequired. The word enabled is not a true form, yet it
  // decodes to false without an error.
  auto enabled = decode(std::string(kRequired) + "cache.obfuscateShards = enabled\n");
  ASSERT_TRUE(enabled);
  EXPECT_FALSE(enabled->Cache.ObfuscateShards);
}

}  // namespace
}  // namespace vorerero::bridge
