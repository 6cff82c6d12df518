/*
 * Checks which errors get the S3 code of an upstream reply and which fall back to the internal
 * error.
 */
#include <gtest/gtest.h>

#include "cmd/s3api/conventions.h"
#include "s3client/error_response.h"

namespace vorerero::cmd {
namespace {

TEST(ErrorResponseToAPIError, RowOfTheReplysCodeWord) {
  const Error reply = s3client::ErrorResponse{.Code = "NoSuchKey", .StatusCode = 404};
  struct Case {
    const char* name;
    Error err;
    APIErrorCode want;
  };
  // The third case has the text of a known code word but is no reply, so its text must not be
  // matched.
  const Case cases[] = {
      {"known code word", reply, ErrNoSuchKey},
      {"code word without a row", s3client::ErrorResponse{.Code = "NoSuchThing"}, ErrInternalError},
      {"plain error", errors::New("NoSuchKey"), ErrInternalError},
      {"a wrapped reply is not the reply", errors::Wrap(reply, "reading"), ErrInternalError},
  };
  for (const Case& c : cases) EXPECT_EQ(errorResponseToAPIError(c.err), c.want) << c.name;
  // Pins the number itself, which would shift if a code were added ahead of it in the enumeration.
  EXPECT_EQ(ErrNoSuchKey, 35);
}

}  // namespace
}  // namespace vorerero::cmd
