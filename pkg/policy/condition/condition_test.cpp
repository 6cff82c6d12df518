/*
 * Checks condition blocks from JSON text through to their answers: names, values, variable
 * filling, parsing, writing back and evaluation. Most block tests go through block(), which parses
 * text and hands it to Functions::UnmarshalJSON; readError() reduces the same path to a message
 * that a table can compare. Error texts are compared whole, except for the base64 case, so
 * rewording a message in the implementation breaks a test. The tables print the JSON of a failing
 * row, since the rows have no names of their own.
 */
#include <gtest/gtest.h>

#include "pkg/policy/condition/operators.h"

namespace vorerero::policy::condition {
namespace {

// Parsing runs with exceptions off, so a typo in a test's JSON gives a discarded value and the
// message "bad test JSON" instead of a throw. That keeps it apart from the errors UnmarshalJSON
// returns, which are passed on unchanged.
Result<Functions> block(std::string_view json) {
  Functions f;
  Json j = Json::parse(json, nullptr, false);
  if (j.is_discarded()) return Unexpected(errors::New("bad test JSON"));
  VORERERO_RETURN_IF_ERROR(f.UnmarshalJSON(j));
  return f;
}

std::string readError(std::string_view json) {
  auto f = block(json);
  return f ? std::string("<none>") : f.error().Message();
}

// The Key and name constructors take any text, which is why Key("other") and name("x") can exist
// here. The tables are consulted by parseKey, parseName and MarshalJSON, and the match is
// case-sensitive: "aws:sourceip" is refused although "aws:SourceIp" is supported.
TEST(Key, NamesAndChecks) {
  EXPECT_EQ(Key("aws:SourceIp").Name(), "SourceIp");
  EXPECT_EQ(Key("s3:x-amz-copy-source").Name(), "x-amz-copy-source");
  EXPECT_EQ(Key("other").Name(), "other");
  EXPECT_EQ(Key("aws:username").VarName(), "${aws:username}");
  EXPECT_EQ(parseKey("aws:sourceip").error().Message(), "invalid condition key 'aws:sourceip'");
  EXPECT_EQ(parseName("stringequals").error().Message(), "invalid condition name 'stringequals'");
  EXPECT_EQ(Key("x").MarshalJSON().error().Message(), "unknown key x");
  EXPECT_EQ(name("x").MarshalJSON().error().Message(), "invalid name x");
  // Taking {s3:prefix} from {aws:SourceIp, s3:prefix} leaves one key, printed in brackets.
  KeySet a = NewKeySet({Key("aws:SourceIp"), Key("s3:prefix")});
  EXPECT_EQ(a.Difference(NewKeySet({Key("s3:prefix")})).String(), "[aws:SourceIp]");
}

TEST(Value, ReadsByKind) {
  // An empty error means the read must succeed. For failing rows kind and text describe the Value
  // left behind, which must still be kNone with empty text.
  struct Case {
    std::string json;
    Kind kind;
    std::string text, error;
  };
  // JSON null reads as the boolean false. A fraction is refused, as is 18446744073709551615, the
  // largest unsigned 64-bit number, while -7 is accepted. The error lists the bytes of the JSON
  // text in decimal, so 1.5 shows as 49 46 53.
  const std::vector<Case> cases = {
      {"1", Kind::kInt, "1", ""},
      {"-7", Kind::kInt, "-7", ""},
      {"\"1\"", Kind::kString, "1", ""},
      {"true", Kind::kBool, "true", ""},
      {"null", Kind::kBool, "false", ""},
      {"1.5", Kind::kNone, "", "unknown json data '[49 46 53]'"},
      {"18446744073709551615", Kind::kNone, "",
       "unknown json data '[49 56 52 52 54 55 52 52 48 55 51 55 48 57 53 53 49 54 49 53]'"},
      {"{}", Kind::kNone, "", "unknown json data '[123 125]'"},
  };
  for (const Case& c : cases) {
    // A fresh Value for each row keeps an earlier success from hiding a failed read.
    Value v;
    Error err = v.UnmarshalJSON(Json::parse(c.json));
    EXPECT_EQ(err.Message(), c.error) << c.json;
    EXPECT_EQ(v.GetType(), c.kind) << c.json;
    EXPECT_EQ(v.String(), c.text) << c.json;
  }
  // Equality includes the kind, not just the text: both values print as 1, yet they differ. The
  // set [1,"1"] in the next test relies on this.
  EXPECT_NE(Value::Str("1"), Value::Int(1));
  EXPECT_EQ(Value::Int(1).GetString().error().Message(), "not a string Value");
  EXPECT_EQ(Value::Str("a").GetBool().error().Message(), "not a bool Value");
  EXPECT_EQ(Value::Str("a").GetInt().error().Message(), "not a int Value");
}

// One ValueSet is read into several times, so the later checks also show how a new read treats
// what the set held before.
TEST(ValueSet, ReadsOneOrManyDistinct) {
  ValueSet s;
  // An Error tests true when something failed, so ASSERT_FALSE asks for success. A lone JSON value
  // becomes a set of one and is written back as an array.
  ASSERT_FALSE(s.UnmarshalJSON(Json::parse("\"a\"")));
  EXPECT_EQ(s.MarshalJSON()->dump(), "[\"a\"]");
  // In JSON a repeated value is an error, whereas the direct constructors at the end of these
  // tests fold repeats into one.
  EXPECT_EQ(s.UnmarshalJSON(Json::parse("[\"a\",\"a\"]")).Message(), "duplicate value found 'a'");
  EXPECT_EQ(s.UnmarshalJSON(Json::parse("[]")).Message(), "invalid value");
  // The number and the string are distinct values. The size of 2 also proves that the "a" read
  // first is gone, because keeping it would make 3.
  ASSERT_FALSE(s.UnmarshalJSON(Json::parse("[1,\"1\"]")));
  EXPECT_EQ(s.size(), 2u);
  // An empty set can be built but not written, matching the refusal of [] on reading.
  EXPECT_EQ(ValueSet().MarshalJSON().error().Message(), "invalid value set []");
}

TEST(Substitution, FillsGlobalKeysWithTheFirstNonEmptyValue) {
  // The username has two values and the first is the one put in, at both places in the pattern.
  // The userid is present but its first value is empty, which counts the same as absent: the
  // placeholder stays as written.
  ConditionValues v = {{"username", {"alice", "bob"}}, {"userid", {""}}};
  auto subst = substFuncFromValues(v);
  EXPECT_EQ(subst("home/${aws:username}/${aws:username}"), "home/alice/alice");
  EXPECT_EQ(subst("${aws:userid}"), "${aws:userid}");      // empty first value
  EXPECT_EQ(subst("${aws:SourceIp}"), "${aws:SourceIp}");  // absent
  EXPECT_EQ(subst("${s3:prefix}"), "${s3:prefix}");        // never filled
  EXPECT_EQ(subst("${aws:UserName}"), "${aws:UserName}");  // names are exact
  // Filled text is not searched again.
  ConditionValues nested = {{"username", {"${aws:userid}"}}, {"userid", {"root"}}};
  // A second pass would turn this into "root". With a single pass, text that came from the request
  // cannot pull in another fact.
  EXPECT_EQ(substFuncFromValues(nested)("${aws:username}"), "${aws:userid}");
}

// Wildcards written in the pattern are live, but those arriving through a variable match only
// themselves. Otherwise a user named "*" would match every home directory.
TEST(Substitution, FilledTextIsNoWildcard) {
  // One Template serves all the requests below, so the variable has to be filled at match time
  // from the values passed in.
  Template t("home/${aws:username}/*");
  EXPECT_TRUE(t.Matches("home/alice/x", {{"username", {"alice"}}}));
  EXPECT_FALSE(t.Matches("home/bob/x", {{"username", {"alice"}}}));
  EXPECT_FALSE(t.Matches("home/bob/x", {{"username", {"*"}}}));
  EXPECT_FALSE(t.Matches("home/bo/x", {{"username", {"b?"}}}));
  // The filled "*" does match a literal "*" in the text, while the pattern's own trailing "*"
  // covers the "x".
  EXPECT_TRUE(t.Matches("home/*/x", {{"username", {"*"}}}));
  // With no username the placeholder remains as plain text, and the pattern then matches exactly
  // that text.
  EXPECT_TRUE(t.Matches("home/${aws:username}/x", {}));
}

TEST(CopySource, Splits) {
  using P = std::pair<std::string, std::string>;
  // Without a slash the whole text is the bucket and the object is empty, the same result as with
  // a single trailing slash.
  EXPECT_EQ(path2BucketAndObject("bucket"), P("bucket", ""));
  EXPECT_EQ(path2BucketAndObject("bucket/"), P("bucket", ""));
  // One leading slash is dropped, then the first remaining slash splits: "bucket/a/b" gives
  // "bucket" and "a/b", so later slashes stay in the object name.
  EXPECT_EQ(path2BucketAndObject("/bucket/a/b"), P("bucket", "a/b"));
  // Only one leading slash is dropped. The rest, "/a/b", splits at its first character and leaves
  // the bucket empty.
  EXPECT_EQ(path2BucketAndObject("//a/b"), P("", "a/b"));
}

// Each row holds one block that must be refused and the message expected for it. Where a block
// breaks two rules, the message also fixes which check runs first.
TEST(Functions, ReadErrors) {
  struct Case {
    std::string json, error;
  };
  // The order of checks differs by operator. IpAddress on aws:Referer with "x" complains about the
  // CIDR text, and only with a valid network about the key; Bool on aws:Referer complains about
  // the key at once. Values of the encryption key are checked in exact case even for
  // StringEqualsIgnoreCase, so "aes256" is refused there too.
  const std::vector<Case> cases = {
      {"{}", "condition must not be empty"},
      {"null", "condition must not be empty"},
      {R"({"stringequals":{"s3:prefix":"a"}})", "invalid condition name 'stringequals'"},
      {R"({"StringEquals":{"aws:sourceip":"a"}})", "invalid condition key 'aws:sourceip'"},
      {R"({"StringEquals":{"s3:prefix":[]}})", "invalid value"},
      {R"({"StringEquals":{"s3:prefix":["a","a"]}})", "duplicate value found 'a'"},
      {R"({"StringEquals":{"s3:prefix":1}})", "value must be a string for StringEquals condition"},
      {R"({"StringLike":{"s3:prefix":[true]}})", "value must be a string for StringLike condition"},
      {R"({"StringEquals":{"s3:x-amz-server-side-encryption":"aes256"}})",
       "invalid value 'aes256' for 's3:x-amz-server-side-encryption' for StringEquals condition"},
      {R"({"StringEqualsIgnoreCase":{"s3:x-amz-server-side-encryption":"aes256"}})",
       "invalid value 'aes256' for 's3:x-amz-server-side-encryption' for StringEqualsIgnoreCase condition"},
      {R"({"StringEquals":{"s3:x-amz-server-side-encryption-customer-algorithm":"AES"}})",
       "invalid value 'AES' for 's3:x-amz-server-side-encryption' for StringEquals condition"},
      {R"({"StringNotEquals":{"s3:x-amz-metadata-directive":["COPY","copy"]}})",
       "invalid value 'copy' for 's3:x-amz-metadata-directive' for StringNotEquals condition"},
      {R"({"StringEquals":{"s3:x-amz-copy-source":"bucket"}})",
       "invalid value 'bucket' for 's3:x-amz-copy-source' for StringEquals condition"},
      {R"({"StringLike":{"s3:x-amz-copy-source":"*"}})",
       "invalid value '*' for 's3:x-amz-copy-source' for StringLike condition"},
      {R"({"StringLike":{"s3:x-amz-copy-source":"ab/*"}})", "Bucket name cannot be shorter than 3 characters"},
      {R"({"BinaryEquals":{"s3:prefix":"!!"}})", "<base64>"},
      {R"({"IpAddress":{"aws:SourceIp":1}})", "value 1 must be string representation of CIDR for IpAddress condition"},
      {R"({"IpAddress":{"aws:SourceIp":"10.0.0.1"}})", "value 10.0.0.1 must be CIDR string for IpAddress condition"},
      {R"({"NotIpAddress":{"aws:SourceIp":"10.0.0.0/33"}})",
       "value 10.0.0.0/33 must be CIDR string for NotIpAddress condition"},
      {R"({"IpAddress":{"aws:Referer":"10.0.0.0/8"}})", "only aws:SourceIp key is allowed for IpAddress condition"},
      {R"({"IpAddress":{"aws:Referer":"x"}})", "value x must be CIDR string for IpAddress condition"},
      {R"({"Null":{"s3:prefix":[true,false]}})", "only one value is allowed for Null condition"},
      {R"({"Null":{"s3:prefix":"yes"}})", "value must be a boolean string for Null condition"},
      {R"({"Null":{"s3:prefix":1}})", "value must be a boolean for Null condition"},
      {R"({"Bool":{"aws:Referer":"x"}})", "only aws:SecureTransport key is allowed for Bool condition"},
      {R"({"Bool":{"aws:SecureTransport":[true,false]}})", "only one value is allowed for boolean condition"},
      {R"({"Bool":{"aws:SecureTransport":"yes"}})", "value must be a boolean string for boolean condition"},
      {R"({"Bool":{"aws:SecureTransport":1}})", "value must be a boolean for boolean condition"},
  };
  for (const Case& c : cases) {
    std::string got = readError(c.json);
    // "<base64>" is a marker, not a message: the row asks only that decoding fails and leaves the
    // wording open.
    if (c.error == "<base64>") {
      EXPECT_NE(got, "<none>") << c.json;
    } else {
      EXPECT_EQ(got, c.error) << c.json;
    }
  }
}

TEST(Functions, EmptyOperatorHoldsAndWritesBothKeysUnderOneName) {
  // A known operator with no keys adds no function, so the list is empty and holds for a request
  // without any facts. An outer {} is different: it is refused as an empty condition.
  auto empty = block(R"({"StringEquals":{}})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(empty->Evaluate({}));

  // Two keys under one operator become two functions, which with the address test makes three.
  auto two =
      block(R"({"StringEquals":{"s3:prefix":"a","s3:delimiter":"/"},"IpAddress":{"aws:SourceIp":"10.1.2.3/8"}})");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->list().size(), 3u);
  EXPECT_EQ(two->MarshalJSON()->dump(),
            R"({"IpAddress":{"aws:SourceIp":["10.0.0.0/8"]},"StringEquals":{"s3:delimiter":["/"],"s3:prefix":["a"]}})");
  auto reordered =
      block(R"({"IpAddress":{"aws:SourceIp":"10.0.0.0/8"},"StringEquals":{"s3:delimiter":"/","s3:prefix":"a"}})");
  // The second block lists the same content in another order and with the network already cleared,
  // yet both give the same text.
  EXPECT_EQ(two->String(), reordered->String());
  EXPECT_EQ(two->String(),
            "[IpAddress:aws:SourceIp:[10.0.0.0/8] StringEquals:s3:delimiter:[/] StringEquals:s3:prefix:[a]]");

  // The operator holds the decoded bytes. String() shows "hello", JSON output encodes them again,
  // and the request is compared with the decoded form.
  auto bin = block(R"({"BinaryEquals":{"s3:prefix":"aGVsbG8="}})");
  ASSERT_TRUE(bin);
  EXPECT_EQ(bin->String(), "[BinaryEquals:s3:prefix:[hello]]");
  EXPECT_EQ(bin->MarshalJSON()->dump(), R"({"BinaryEquals":{"s3:prefix":["aGVsbG8="]}})");
  EXPECT_TRUE(bin->Evaluate({{"prefix", {"hello"}}}));

  // Each operator writes one fixed kind whatever it was given: Bool turns true into the string
  // "true", and Null turns the string "false" into the boolean false.
  auto b = block(R"({"Bool":{"aws:SecureTransport":true},"Null":{"s3:prefix":"false"}})");
  EXPECT_EQ(b->MarshalJSON()->dump(), R"({"Bool":{"aws:SecureTransport":["true"]},"Null":{"s3:prefix":[false]}})");
}

// Every operator against requests with, without and with odd values. 'T' and
// 'F' are the operator's answer; a Deny reads an unknown answer as holding,
// an Allow as not.
TEST(Functions, OperatorMatrix) {
  struct Case {
    std::string cond;
    // Facts are named without the "aws:" or "s3:" prefix and in exact case, so "Sourceip" does not
    // feed aws:SourceIp. For s3:x-amz-storage-class the header spelling "X-Amz-Storage-Class" is
    // read as well and wins: GLACIER there hides STANDARD under the lower-case name.
    ConditionValues request;
    // The two differ only where the answer is unknown: a source address that does not parse, or
    // Bool without a value. There the Allow does not hold and the Deny does.
    bool allowHolds, denyHolds;
  };
  const ConditionValues none;
  // An absent fact fails the positive string and address operators and satisfies their negated
  // forms. With several request values one match is enough to defeat StringNotEquals: "b" and "a"
  // against "a" gives false. Ignoring case works beyond ASCII, so "éa" equals "ÉA", but "ß" is not
  // widened to "SS". A placeholder that cannot be filled is compared as literal text.
  const std::vector<Case> cases = {
      {R"({"StringEquals":{"s3:prefix":"a"}})", {{"prefix", {"a"}}}, true, true},
      {R"({"StringEquals":{"s3:prefix":"a"}})", {{"prefix", {"A"}}}, false, false},
      {R"({"StringEquals":{"s3:prefix":"a"}})", none, false, false},
      {R"({"StringNotEquals":{"s3:prefix":"a"}})", none, true, true},
      {R"({"StringNotEquals":{"s3:prefix":"a"}})", {{"prefix", {"b", "a"}}}, false, false},
      {R"({"StringEquals":{"s3:x-amz-storage-class":"STANDARD"}})",
       {{"X-Amz-Storage-Class", {"STANDARD"}}},
       true,
       true},
      {R"({"StringEquals":{"s3:x-amz-storage-class":"STANDARD"}})",
       {{"x-amz-storage-class", {"STANDARD"}}},
       true,
       true},
      {R"({"StringEquals":{"s3:x-amz-storage-class":"STANDARD"}})",
       {{"X-Amz-Storage-Class", {"GLACIER"}}, {"x-amz-storage-class", {"STANDARD"}}},
       false,
       false},
      {R"({"StringEquals":{"aws:username":"${aws:userid}"}})", {{"username", {"u1"}}, {"userid", {"u1"}}}, true, true},
      {R"({"StringEquals":{"aws:username":"${aws:userid}"}})", {{"username", {"${aws:userid}"}}}, true, true},
      {R"({"StringEqualsIgnoreCase":{"s3:x-amz-server-side-encryption":"AES256"}})",
       {{"X-Amz-Server-Side-Encryption", {"aes256"}}},
       true,
       true},
      {R"({"StringEqualsIgnoreCase":{"aws:UserAgent":"Straße"}})", {{"UserAgent", {"STRASSE"}}}, false, false},
      {R"({"StringEqualsIgnoreCase":{"aws:UserAgent":"éa"}})", {{"UserAgent", {"ÉA"}}}, true, true},
      {R"({"StringNotEqualsIgnoreCase":{"aws:UserAgent":"x"}})", none, true, true},
      {R"({"StringNotEqualsIgnoreCase":{"aws:UserAgent":"x"}})", {{"UserAgent", {"X"}}}, false, false},
      {R"({"StringLike":{"s3:prefix":"home/*"}})", {{"prefix", {"home/a/b"}}}, true, true},
      {R"({"StringLike":{"s3:prefix":"*"}})", none, false, false},
      {R"({"StringLike":{"s3:prefix":"home/${aws:username}/*"}})",
       {{"prefix", {"home/al/x"}}, {"username", {"a?"}}},
       false,
       false},
      {R"({"StringNotLike":{"s3:prefix":"home/*"}})", none, true, true},
      // Query-parameter facts are not shadowed by a header of the same name.
      {R"({"StringLike":{"s3:prefix":"home/a/*"}})", {{"Prefix", {"home/a/x"}}, {"prefix", {""}}}, false, false},
      {R"({"StringEquals":{"s3:max-keys":"10"}})", {{"Max-Keys", {"10"}}}, false, false},
      {R"({"StringNotEquals":{"s3:versionid":"v1"}})", {{"Versionid", {"v2"}}, {"versionid", {"v1"}}}, false, false},
      {R"({"StringNotLike":{"s3:prefix":"home/*"}})", {{"prefix", {"x"}}}, true, true},
      {R"({"BinaryEquals":{"s3:prefix":"aGVsbG8="}})", {{"prefix", {"aGVsbG8="}}}, false, false},
      {R"({"IpAddress":{"aws:SourceIp":"10.0.0.0/8"}})", {{"SourceIp", {"10.9.9.9"}}}, true, true},
      {R"({"IpAddress":{"aws:SourceIp":"10.0.0.0/8"}})", {{"SourceIp", {"::ffff:10.9.9.9"}}}, true, true},
      {R"({"IpAddress":{"aws:SourceIp":"10.0.0.0/8"}})", {{"SourceIp", {"11.0.0.1"}}}, false, false},
      {R"({"IpAddress":{"aws:SourceIp":"2001:db8::/32"}})", {{"SourceIp", {"2001:db8::1"}}}, true, true},
      {R"({"IpAddress":{"aws:SourceIp":"0.0.0.0/0"}})", {{"SourceIp", {"::1"}}}, false, false},
      {R"({"IpAddress":{"aws:SourceIp":"10.0.0.0/8"}})", none, false, false},
      {R"({"NotIpAddress":{"aws:SourceIp":"10.0.0.0/8"}})", none, true, true},
      {R"({"NotIpAddress":{"aws:SourceIp":"10.0.0.0/8"}})", {{"SourceIp", {"11.0.0.1"}}}, true, true},
      {R"({"IpAddress":{"aws:SourceIp":"0.0.0.0/0"}})", {{"SourceIp", {"not-an-address"}}}, false, true},
      {R"({"NotIpAddress":{"aws:SourceIp":"10.0.0.0/8"}})", {{"SourceIp", {"*"}}}, false, true},
      {R"({"IpAddress":{"aws:SourceIp":"10.0.0.0/8"}})", {{"Sourceip", {"10.0.0.1"}}}, false, false},
      {R"({"NotIpAddress":{"aws:SourceIp":"10.0.0.0/8"}})",
       {{"Sourceip", {"11.0.0.1"}}, {"SourceIp", {"10.0.0.1"}}},
       false,
       false},
      {R"({"Null":{"s3:prefix":true}})", none, true, true},
      {R"({"Null":{"s3:prefix":true}})", {{"prefix", {"a"}}}, false, false},
      {R"({"Null":{"s3:prefix":"false"}})", {{"prefix", {"a"}}}, true, true},
      {R"({"Null":{"s3:prefix":"false"}})", none, false, false},
      {R"({"Bool":{"aws:SecureTransport":true}})", {{"SecureTransport", {"true"}}}, true, true},
      {R"({"Bool":{"aws:SecureTransport":"true"}})", {{"SecureTransport", {"false"}}}, false, false},
      {R"({"Bool":{"aws:SecureTransport":"TRUE"}})", {{"SecureTransport", {"true"}}}, false, false},
      {R"({"Bool":{"aws:SecureTransport":"TRUE"}})", {{"SecureTransport", {"TRUE"}}}, true, true},
      {R"({"Bool":{"aws:SecureTransport":"false"}})", none, false, true},
      {R"({"Bool":{"aws:SecureTransport":"true"}})", {{"Securetransport", {"true"}}}, false, true},
  };
  for (const Case& c : cases) {
    auto f = block(c.cond);
    // A block that fails to parse ends the test here, before f is dereferenced. The error text is
    // read only on failure, when there is an error to read.
    ASSERT_TRUE(f) << c.cond << ": " << f.error().Message();
    EXPECT_EQ(f->Evaluate(c.request), c.allowHolds) << c.cond;
    // The same block and request are asked again as a Deny would, with unknown answers counted as
    // holding.
    EXPECT_EQ(f->Evaluate(c.request, true), c.denyHolds) << c.cond;
  }
}

TEST(Functions, DirectConstructors) {
  // These constructors take plain strings and skip JSON reading. Repeated values are folded here
  // instead of refused.
  auto ne = NewStringNotEqualsFunc(Key("s3:prefix"), {"a", "a"});
  ASSERT_TRUE(ne);
  EXPECT_EQ((*ne)->String(), "StringNotEquals:s3:prefix:[a]");
  // The rules for a key's values still apply on this path: "MOVE" is no valid metadata directive.
  EXPECT_EQ(NewStringEqualsFunc(Key("s3:x-amz-metadata-directive"), {"MOVE"}).error().Message(),
            "invalid value 'MOVE' for 's3:x-amz-metadata-directive' for StringEquals condition");
  auto nip = NewNotIPAddressFunc(Key("aws:SourceIp"), {"192.168.1.7/24"});
  ASSERT_TRUE(nip);
  EXPECT_EQ((*nip)->String(), "NotIpAddress:aws:SourceIp:[192.168.1.0/24]");
  // The string constructor does not check the key against the table, so a function on "x" can
  // exist. Its toMap() is empty, and the block then writes the operator's name with null.
  auto odd = NewStringEqualsFunc(Key("x"), {"a"});
  ASSERT_TRUE(odd);
  Functions fs({*odd});
  EXPECT_EQ(fs.MarshalJSON()->dump(), R"({"StringEquals":null})");
}

}  // namespace
}  // namespace vorerero::policy::condition
