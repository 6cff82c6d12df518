// The IAM error table, the text of a code and the service error.
#include "pkg/iamsys/errors.h"

#include <gtest/gtest.h>

namespace vorerero::iamsys {
namespace {

// Words and messages are compared byte for byte, spacing included: code 6's message has two blanks
// before "service". The last three cases fall past the end of the table or below it and read as
// code 5's row.
TEST(ErrorTable, RowsAsClientsSeeThem) {
  struct Case {
    APIErrorCode code;
    int status;
    std::string_view word, message;
  } cases[] = {
      {0, 200, "No error", "No error"},
      {1, 404, "ValidationError", "API version requested is not supported"},
      {6, 400, "ValidationError", "The input fails to satisfy the constraints specified by the  service"},
      {38, 400, "ValidationError",
       "'PolicyName' : invalid characters is provided string: Valid pattern is  '[\\w+=,.@-]+'"},
      {119, 400, "InvalidQueryParameter", "Failed to parse UpdateGroup parameters"},
      {120, 401, "InvalidQueryParameter", "Failed to parse UpdateLoginProfile parameters"},
      {133, 401, "InvalidQueryParameter", "Failed to parse UpdateUser parameters"},
      {142, 404, "DeleteConflict", "Group has policies attached to it"},
      {166, 409, "InvalidInput", "Tag list argument is missing"},
      {174, 503, "ServiceUnavailable", "IAM Service is not available"},
      {181, 409, "EntityAlreadyExists", "there is already a managed policy with the provided name"},
      // Outside the table: code 5's row.
      {182, 500, "ServiceFailure", "The request processing has failed because of an unknown error"},
      {999, 500, "ServiceFailure", "The request processing has failed because of an unknown error"},
      {-1, 500, "ServiceFailure", "The request processing has failed because of an unknown error"},
  };
  // All cases share these three checks, so the code is printed with each to tell which row
  // differs.
  for (const auto& c : cases) {
    const ErrorDescriptor& d = GetDescriptor(c.code);
    EXPECT_EQ(d.StatusCode, c.status) << c.code;
    EXPECT_EQ(d.Code, c.word) << c.code;
    EXPECT_EQ(d.Message, c.message) << c.code;
  }
  // Only the messages are held equal here; status and code word of the two rows are left open.
  EXPECT_EQ(GetDescriptor(138).Message, GetDescriptor(178).Message);
}

TEST(ErrorTable, TextOfACode) {
  EXPECT_EQ(CodeText(174), "[503: ServiceUnavailable] IAM Service is not available\n");
  // The text carries status, word and message but not the number, so 999 yields exactly code 5's
  // text.
  EXPECT_EQ(CodeText(999), CodeText(5));
  EXPECT_EQ(Error(APIError{174}).Message(), CodeText(174));
  // Success makes an empty Error, which tests false; code 164 gives its bare message, without the
  // bracketed status that APIError adds.
  EXPECT_FALSE(CodeMessageError(0));
  EXPECT_EQ(CodeMessageError(164).Message(), "You do not have sufficient access to perform this action.");
}

TEST(ServiceErrorTest, TextCauseAndCode) {
  const Error db = errors::New("connection refused");
  // Positional: the code first, then the cause.
  Error withCause = ServiceError{175, db};
  EXPECT_EQ(withCause.Message(), "connection refused");
  EXPECT_EQ(CodeOf(withCause), 175);
  // Found through Unwrap, so wrapping in a code does not hide the cause from identity checks.
  EXPECT_TRUE(errors::Is(withCause, db));
  EXPECT_EQ(errors::As<ServiceError>(withCause)->GetError(), db);

  Error bare = ServiceError{21, {}};
  EXPECT_EQ(bare.Message(), "The user does not exist");
  EXPECT_EQ(errors::As<ServiceError>(bare)->GetError().Message(), "The user does not exist");
  // Without a cause GetError falls back to CodeMessageError(0), which is no error at all.
  EXPECT_FALSE(ServiceError({0, {}}).GetError());

  EXPECT_EQ(CodeOf(errors::New("plain")), 5);
  // An empty Error gives 0, so CodeOf can be applied to a result without first testing for
  // failure.
  EXPECT_EQ(CodeOf(Error()), 0);
  // Wrapped on the way up, the code stays readable.
  EXPECT_EQ(CodeOf(errors::Errorf("loading: {}", withCause)), 175);
}

TEST(ErrNoBucketPolicyTest, FixedText) {
  EXPECT_EQ(ErrNoBucketPolicy.Message(), "The specified bucket does not have a bucket policy.");
}

}  // namespace
}  // namespace vorerero::iamsys
