/*
 * Checks the API error table both from number to row and from code word back to number. The
 * extension test builds a table of its own and passes it to the forms that take a table, so the
 * process-wide one read by the other tests stays as it was and their order does not matter. Rows
 * are compared by code word, description and status together, so one changed letter in a listed
 * message is a failure.
 */
#include "cmd/errors/api_errors.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "cmd/errors/encryption_errors.h"
#include "pkg/base/error.h"

namespace vorerero::cmd {
namespace {

// Row 6 written out by hand, so the fallback is compared with fixed text and not with another
// lookup in the table.
const APIError kInternal{"InternalError", "We encountered an internal error, please try again.", 500};

TEST(APIErrorTable, UnknownCodesFallBackToInternalError) {
  // Numbers without a row: 84 and 90 are the ends of the gap between 83 and 91, 244 follows the
  // first block, and 1023 is one below the gateway's rows. The enum's fixed underlying type makes
  // casting such numbers well defined.
  for (int64_t code : {0, 84, 90, 244, 1023, 5000, -1}) {
    EXPECT_EQ(getAPIError(static_cast<APIErrorCode>(code)), kInternal) << code;
  }
}

TEST(APIErrorTable, Rows) {
  struct Case {
    APIErrorCode code;
    APIError want;
  };
  // ErrMissingSignTag shares the word AccessDenied with row 1 but answers 400, not 403. The %s in
  // row 62 is expected literally, as the table stores it unformatted.
  const std::vector<Case> cases = {
      {ErrAccessDenied, {"AccessDenied", "Access Denied.", 403}},
      {ErrInvalidRange, {"InvalidRange", "The requested range is not satisfiable", 416}},
      {ErrNoSuchBucket, {"NoSuchBucket", "The specified bucket does not exist", 404}},
      {ErrMissingSignTag, {"AccessDenied", "Signature header missing Signature field.", 400}},
      {ErrMissingDateHeader, {"AccessDenied", "AWS authentication requires a valid Date or x-amz-date header", 400}},
      {ErrCredMalformed,
       {"AuthorizationQueryParametersError",
        "Error parsing the X-Amz-Credential parameter; the Credential is mal-formed; expecting "
        "\"<YOUR-AKID>/YYYYMMDD/REGION/SERVICE/aws4_request\".",
        400}},
      {ErrMalformedCredentialDate,
       {"AuthorizationQueryParametersError",
        "Error parsing the X-Amz-Credential parameter; incorrect date format \"%s\". This date in the credential "
        "must be in the format \"yyyyMMdd\".",
        400}},
      {ErrUnrecognized,
       {"VorereroUnrecogized",
        "Vorerero encountered an error it does not recognize, please check the logs for more detailed information.",
        400}},
      {ErrStorageFull,
       {"VorereroStorageFull",
        "Storage backend has reached its minimum free disk threshold. Please delete a few objects to proceed.", 507}},
      {ErrAdminConfigTooLarge,
       {"VorereroAdminConfigTooLarge", "Configuration data provided exceeds the allowed maximum of 262272 bytes", 400}},
      {ErrHealAlreadyRunning, {"VorereroHealAlreadyRunning", "", 400}},
      {ErrHealOverlappingPaths, {"VorereroHealOverlappingPaths", "", 400}},
      {ErrBusy, {"Busy", "The service is unavailable. Please retry.", 503}},
      {ErrLexerInvalidOperator, {"LexerInvalidOperator", "The SQL expression contains an invalid literal.", 400}},
      {ErrParseSelectMissingFrom, {"ParseSelectMissingFrom", "GROUP is not supported in the SQL expression.", 400}},
      {ErrEvaluatorBindingDoesNotExist,
       {"ErrEvaluatorBindingDoesNotExist", "A column name or a path provided does not exist in the SQL expression",
        400}},
      {ErrDefaultKMSActiveKeyNotFound,
       {"XVorereroDefaultKMSActiveKeyNotFound", "The default KMS provider has no active key.", 404}},
  };
  for (const auto& c : cases) EXPECT_EQ(getAPIError(c.code), c.want) << c.code;
  EXPECT_EQ(Error(getAPIError(ErrNoSuchBucket)).Message(), "The specified bucket does not exist");
}

TEST(APIErrorTable, TamperedObjectIsAFailureStatus) {
  APIError row = getAPIError(ErrObjectTampered);
  EXPECT_EQ(row.Code, "VorereroObjectTampered");
  // The description is compared with the error value's own text, so the row and that value must be
  // changed together.
  EXPECT_EQ(row.Description, errObjectTampered.Message());
  EXPECT_GE(row.HTTPStatusCode, 400);
}

TEST(APIErrorTable, EveryFixedRowIsPresent) {
  std::set<int64_t> want;
  for (int64_t k = 1; k <= 243; ++k) {
    // Numbers 84 to 90 are unassigned, which leaves 243 - 7 = 236 expected rows.
    if (k < 84 || k > 90) want.insert(k);
  }
  std::set<int64_t> got;
  for (const auto& [code, row] : apiErrorTable().Rows()) {
    // Rows above 243 stay out of the set but still need a code word and a failure status. A row
    // for 0 would enter the set and fail the comparison.
    if (code <= 243) got.insert(code);
    EXPECT_FALSE(row.Code.empty()) << code;
    EXPECT_GE(row.HTTPStatusCode, 400) << code;
  }
  EXPECT_EQ(got, want);
}

// The repeated code words decide the reverse lookup of upstream replies.
TEST(APIErrorTable, CodeWordLookup) {
  std::map<std::string, int> counts;
  for (const auto& [code, row] : apiErrorTable().Rows()) {
    if (code <= 243) ++counts[row.Code];
  }
  // operator[] yields 0 for a word that no row has, so a lost word fails here. A new row up to 243
  // that reuses one of these words changes its count.
  EXPECT_EQ(counts["InvalidArgument"], 35);
  EXPECT_EQ(counts["AuthorizationQueryParametersError"], 11);
  EXPECT_EQ(counts["InvalidRequest"], 9);
  EXPECT_EQ(counts["AccessDenied"], 7);
  EXPECT_EQ(counts["EvaluatorInvalidTimestampFormatPatternToken"], 2);

  EXPECT_EQ(APIErrorCodeForCodeWord("NoSuchKey"), ErrNoSuchKey);
  EXPECT_EQ(APIErrorCodeForCodeWord("AccessDenied"), ErrUnrecognized);
  EXPECT_EQ(APIErrorCodeForCodeWord("InvalidArgument"), ErrUnrecognized);
  EXPECT_EQ(APIErrorCodeForCodeWord("EvaluatorInvalidTimestampFormatPatternToken"), ErrUnrecognized);
  EXPECT_EQ(APIErrorCodeForCodeWord("NoSuchThing"), ErrNone);
  EXPECT_EQ(APIErrorCodeForCodeWord("nosuchkey"), ErrNone) << "code words match exactly";
}

// On a table of its own: the process-wide one is extended by start-up only.
TEST(APIErrorTable, Extension) {
  errorCodeMap table = newAPIErrorTable();
  EXPECT_EQ(APIErrorCodeForCodeWord(table, "InternalError"), ErrInternalError);
  EXPECT_EQ(table.ToAPIErr(ErrBucketAlreadyExists).Description,
            "The requested bucket name is not available. The bucket namespace is shared by all users of the "
            "system. Please select a different name and try again.");
  extendAPIError(table);
  EXPECT_EQ(table.ToAPIErr(ErrBucketAlreadyExists),
            (APIError{"BucketAlreadyExists", "The requested bucket name is not available.", 409}));
  EXPECT_EQ(table.ToAPIErr(ErrUpstreamInternalError), table.ToAPIErr(ErrInternalError));
  // Row 1024 repeats row 6, so the word InternalError now fits two rows, and the lookup that gave
  // ErrInternalError before the extension gives ErrUnrecognized.
  EXPECT_EQ(APIErrorCodeForCodeWord(table, "InternalError"), ErrUnrecognized);
  EXPECT_EQ(APIErrorCodeForCodeWord(table, "NoSuchKey"), ErrNoSuchKey);
  EXPECT_EQ(table.ToAPIErr(ErrBadUpstream),
            (APIError{"BadVorerero", "Invalid response received from an upstream storage server.", 502}));
  EXPECT_EQ(table.ToAPIErr(ErrUpstreamTimeout).HTTPStatusCode, 504);
  EXPECT_EQ(table.ToAPIErr(ErrEncryptionPart1Missing).Description,
            "Gateway encryption requires that multipart uploads always include a part numbered 1.");
  // A missing row would come back as InternalError, so a different word proves that the row
  // exists. 1024 is left out because its own word is InternalError.
  for (int64_t k = 1025; k <= 1037; ++k) {
    EXPECT_NE(table.ToAPIErr(static_cast<APIErrorCode>(k)).Code, "InternalError") << k;
  }
  EXPECT_EQ(table.ToAPIErr(static_cast<APIErrorCode>(1038)), kInternal);
  // The process-wide table is untouched.
  EXPECT_EQ(getAPIError(ErrUpstreamInternalError), kInternal);
  // This check tells the two tables apart: row 1024 equals the fallback even when present, while
  // an added row 1025 would give BadVorerero.
  EXPECT_EQ(getAPIError(ErrBadUpstream), kInternal);
}

}  // namespace
}  // namespace vorerero::cmd
