/*
 * Pins the behaviour of the object-layer errors: the text of the records, the translation of
 * low-level storage errors by toObjectErr, and the matching done by IsErr and isErrIgnored. The
 * first two tests run tables of cases in a loop. The typed-record test then looks inside
 * translated errors for the fields that a message alone would not prove. The last test fixes what
 * counts as the same error: type and field values for records, identity for values made by
 * errors::New, and no looking through a wrapper.
 */
#include "cmd/errors/object_api_errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/errors/storage_errors.h"
#include "pkg/base/io.h"

namespace vorerero::cmd {
namespace {

TEST(ObjectAPIErrors, Messages) {
  struct Case {
    // The records convert to Error when a row is built, so Message() is exercised through the
    // general error value and not on the record type itself.
    Error err;
    std::string want;
  };
  // The ParentIsObject rows show how the parent is derived: the name is cut at its last slash and
  // the rest is cleaned as a path. "x//./y/z" loses "z", and "x//./y" becomes "x/y". "x/y/" has
  // nothing after its last slash, so the parent is "x/y". A name without a slash, or an empty one,
  // gives ".".
  const std::vector<Case> cases = {
      {BucketNotFound{.Bucket = "b"}, "Bucket not found: b"},
      {ObjectNotFound{"b", "x/y"}, "Object not found: b#x/y"},
      {PrefixAccessDenied{"b", "x/y"}, "Prefix access is denied: b/x/y"},
      {ObjectAlreadyExists{"b", "o"}, "Object: b#o already exists"},
      {ObjectExistsAsDirectory{"b", "o"}, "Object exists on : b as directory o"},
      {IncompleteBody{"b", "o"}, "b#ohas incomplete body"},
      {IncompleteBody{}, "#has incomplete body"},
      {ParentIsObject{"b", "x/y/z"}, "Parent is object b/x/y"},
      {ParentIsObject{"b", "x/y/"}, "Parent is object b/x/y"},
      {ParentIsObject{"b", "x"}, "Parent is object b/."},
      {ParentIsObject{"b", ""}, "Parent is object b/."},
      {ParentIsObject{"b", "x//./y/z"}, "Parent is object b/x/y"},
      {PartTooSmall{.PartSize = 1024, .PartNumber = 3}, "Part size for 3 should be at least 5MB"},
      {InvalidPart{2, "a", "b"}, "Specified part could not be found. PartNumber 2, Expected a, got b"},
      {InvalidRange{1, 5, 3}, "The requested range \"bytes 1-5/3\" is not satisfiable."},
      {UnsupportedDelimiter{"|"}, "delimiter '|' is not supported. Only '/' is supported"},
      {InvalidUploadIDKeyCombination{"u", "k"}, "Invalid combination of uploadID marker 'u' and marker 'k'"},
      {InvalidMarkerPrefixCombination{"m", "p"}, "Invalid combination of marker 'm' and prefix 'p'"},
      {PartialDelete{1, 2}, "Buckets/objects partially deleted, 1 buckets and 2 objects deleted"},
      {InvalidMaxKeys{-1}, "Request parameter 'MaxKeys=-1' is invalid"},
      {InvalidRegion{"r"}, "Region 'r' is invalid"},
      {BadDigest{"e", "c"}, "Bad digest: Expected e is not valid with what we calculated c"},
      {MalformedUploadID{"u"}, "Malformed upload id u"},
      {BucketAlreadyExists{.Bucket = "b"},
       "The requested bucket name is not available. The bucket namespace is shared by all users of the system. "
       "Please select a different name and try again."},
      {InvalidETag{}, "etag of the object has changed"},
  };
  // The whole text is compared, so a change of spacing or punctuation in a message fails here too.
  // EXPECT lets the remaining rows run after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(c.err.Message(), c.want);
}

TEST(ObjectAPIErrors, ToObjectErrTranslatesStorageErrors) {
  struct Case {
    const char* name;
    Error in;
    std::vector<std::string_view> params;
    std::string wantMessage;  // empty: expect `in` unchanged
  };
  // The rows also fix how many params a translation needs. A missing volume needs the bucket and a
  // missing file needs bucket and object; with fewer, the input comes back untouched. A full disk
  // and a short input need none, and a third param does not stop the "too large" translation.
  const std::vector<Case> cases = {
      {"volume not found", errVolumeNotFound, {"b"}, "Bucket not found: b"},
      {"volume not found without bucket", errVolumeNotFound, {}, ""},
      {"volume not empty", errVolumeNotEmpty, {"b", "o"}, "Bucket not empty: b"},
      {"volume exists", errVolumeExists, {"b"}, "Bucket exists: b"},
      {"disk full needs nothing", errDiskFull, {}, "Storage reached its minimum free disk threshold."},
      {"file not found", errFileNotFound, {"b", "o"}, "Object not found: b#o"},
      {"file not found with bucket only", errFileNotFound, {"b"}, ""},
      {"access denied", errFileAccessDenied, {"b", "x/y"}, "Prefix access is denied: b/x/y"},
      {"parent is file", errFileParentIsFile, {"b", "x/y/z"}, "Parent is object b/x/y"},
      {"not regular", errIsNotRegular, {"b", "d"}, "Object exists on : b as directory d"},
      {"name too long", errFileNameTooLong, {"b", "o"}, "Object name invalid: b#o"},
      {"too large", errDataTooLarge, {"b", "o", "extra"}, "size of the object greater than what is allowed(5G)"},
      {"too small", errDataTooSmall, {"b", "o"}, "size of the object less than what is expected"},
      {"short input", io::ErrUnexpectedEOF, {}, "#has incomplete body"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure inside the loop, which would otherwise not show which case
    // broke.
    SCOPED_TRACE(c.name);
    Error got = toObjectErr(c.in, c.params);
    if (c.wantMessage.empty()) {
      EXPECT_EQ(got, c.in);
    } else {
      // Shows that a new error came back and not the input itself, before its text is compared.
      EXPECT_NE(got, c.in);
      EXPECT_EQ(got.Message(), c.wantMessage);
    }
  }
}

TEST(ObjectAPIErrors, ToObjectErrBuildsTypedRecords) {
  Error e = toObjectErr(errFileNotFound, "b", "o");
  const auto* nf = errors::As<ObjectNotFound>(e);
  // ASSERT ends the test here on a wrong type, so the field reads below do not go through a null
  // pointer.
  ASSERT_NE(nf, nullptr);
  EXPECT_EQ(nf->Bucket, "b");
  EXPECT_EQ(nf->Object, "o");

  Error volume = toObjectErr(errVolumeNotFound, "b", "o");
  const auto* bnf = errors::As<BucketNotFound>(volume);
  ASSERT_NE(bnf, nullptr);
  EXPECT_EQ(bnf->Object, "") << "bucket-level records carry only the bucket";

  // No names are passed, yet the record is still made; its bucket and object stay empty, which
  // gives the "#has incomplete body" text in the table above.
  Error incomplete = toObjectErr(io::ErrUnexpectedEOF);
  EXPECT_NE(errors::As<IncompleteBody>(incomplete), nullptr);
  // An empty error stays empty, so success can be passed through the translation without a check
  // beforehand.
  EXPECT_FALSE(toObjectErr(Error()));
  Error other = errors::New("file not found");  // same text, different value
  EXPECT_EQ(toObjectErr(other, "b", "o"), other);
}

TEST(ObjectAPIErrors, IsErr) {
  const Error sameText = errors::New("file not found");
  // With no candidates there is nothing to match, so the answer is false.
  EXPECT_FALSE(IsErr(errFileNotFound, std::initializer_list<Error>{}));
  EXPECT_FALSE(IsErr(errFileNotFound, {sameText}));
  // The match is the second candidate, so the search has to go on past the first.
  EXPECT_TRUE(IsErr(errFileNotFound, {errVolumeNotFound, errFileNotFound}));
  // Records compare by type and value.
  EXPECT_TRUE(IsErr(ObjectNotFound{"b", "o"}, {ObjectNotFound{"b", "o"}}));
  EXPECT_FALSE(IsErr(ObjectNotFound{"b", "o"}, {ObjectNotFound{"b", "p"}}));
  // Fields the message leaves out count too.
  EXPECT_FALSE(IsErr(BucketNotFound{"b", "o"}, {BucketNotFound{"b", "p"}}));
  // Both records print "Part size for 2 should be at least 5MB", since the message shows the part
  // number but not the size. Sizes 1 and 3 still make them different errors.
  EXPECT_FALSE(IsErr(PartTooSmall{.PartSize = 1, .PartNumber = 2}, {PartTooSmall{.PartSize = 3, .PartNumber = 2}}));
  EXPECT_TRUE(IsErr(PartTooSmall{.PartSize = 1, .PartNumber = 2}, {PartTooSmall{.PartSize = 1, .PartNumber = 2}}));
  // Two fixed values of one text stay two values.
  static const Error fixedA = errors::New("same text");
  static const Error fixedB = errors::New("same text");
  EXPECT_FALSE(IsErr(fixedA, {fixedB}));
  // Equal fields are not enough: both hold bucket "b", but the types differ.
  EXPECT_FALSE(IsErr(BucketNotFound{.Bucket = "b"}, {BucketNotEmpty{.Bucket = "b"}}));
  // A wrapped value is not the value itself.
  EXPECT_FALSE(IsErr(errors::Wrap(errFileNotFound, "ctx"), {errFileNotFound}));
  // isErrIgnored gets its candidates as a vector, where the calls above use a braced list.
  const std::vector<Error> ignored = {errFileNotFound};
  EXPECT_TRUE(isErrIgnored(errFileNotFound, ignored));
}

}  // namespace
}  // namespace vorerero::cmd
