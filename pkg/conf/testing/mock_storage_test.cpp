#include "pkg/conf/testing/mock_storage.h"

#include <gtest/gtest.h>

namespace vorerero::conf::testing {
namespace {

using ::testing::Return;

// The mock stands in for the interface, as the facade's tests use it.
TEST(MockStorageTest, AnswersThroughTheInterface) {
  MockStorage mock;
  EXPECT_CALL(mock, TikaURL).WillOnce(Return(Result<std::string>("http://127.0.0.1:9998")));
  Storage& storage = mock;
  EXPECT_EQ(storage.TikaURL(Context::Background()), "http://127.0.0.1:9998");
}

}  // namespace
}  // namespace vorerero::conf::testing
