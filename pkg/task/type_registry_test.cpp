/*
 * Exercises the registry through small Task types: registrations that clash or hand in something
 * that is no Task, the way from a task to JSON text and back, and the errors of failed look-ups
 * and decodes. Each test builds its own registry, so the ids shared by the tests don't clash. A
 * look-up by task yields the encoder, while decoding starts from the type id.
 */
#include "pkg/task/type_registry.h"

#include <gtest/gtest.h>

namespace vorerero::task {
namespace {

struct Empty final : Task {
  RunResult Run(const Context&, Runner&) override { return {}; }
};
// Writes nothing, so the json value stays null; the encoder replaces null with an empty object,
// which gives "{}".
void to_json(nlohmann::json&, const Empty&) {}
void from_json(const nlohmann::json&, Empty&) {}

struct Counter final : Task {
  int Count = 0;
  RunResult Run(const Context&, Runner&) override { return {}; }
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Counter, Count)

struct NotATask {};

// Has no JSON functions: the registry needs them only for a type that is registered, and this one
// is only looked up.
struct Unregistered final : Task {
  RunResult Run(const Context&, Runner&) override { return {}; }
};

const UUID kA = *UUID::Parse("11111111-1111-4111-8111-111111111111");
const UUID kB = *UUID::Parse("22222222-2222-4222-8222-222222222222");
const UUID kC = *UUID::Parse("33333333-3333-4333-8333-333333333333");

TEST(TypeRegistryTest, RegistrationsThatClashOrAreNoTasksFail) {
  auto r = NewTypeRegistry();
  ASSERT_FALSE(r->RegisterType("Empty", kA, Empty{}));
  // The registrations run in order as the array is filled, all against one registry: a taken type
  // under a free id, then a free type under a taken id.
  struct Case {
    const char* name;
    Error err;
    std::string message;
  } cases[] = {
      {"a pointer to a registered type", r->RegisterType("Again", kB, std::make_shared<Empty>()),
       "type 'vorerero::task::(anonymous namespace)::Empty' already registered"},
      {"another type under a taken id", r->RegisterUniqueType("Counter", kA, std::make_shared<Counter>()),
       "type 'vorerero::task::(anonymous namespace)::Counter' already registered"},
      {"not a task", r->RegisterType("No", kC, NotATask{}),
       "type 'vorerero::task::(anonymous namespace)::NotATask' must implement the Task interface"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Message(), c.message) << c.name;
  // The failed registrations left nothing behind: the id and type are free.
  EXPECT_FALSE(r->RegisterUniqueType("Counter", kB, std::make_shared<Counter>()));
}

TEST(TypeRegistryTest, TasksRoundTripThroughTheirJSON) {
  auto r = NewTypeRegistry();
  ASSERT_FALSE(r->RegisterType("Empty", kA, std::make_shared<Empty>()));
  ASSERT_FALSE(r->RegisterUniqueType("Counter", kB, std::make_shared<Counter>()));

  auto empty = r->lookupType(Empty{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->name, "Empty");
  EXPECT_FALSE(empty->unique);
  EXPECT_EQ(empty->encode(Empty{}).value(), "{}");  // a type without fields

  Counter c;
  c.Count = 41;
  auto counter = r->lookupType(c);
  ASSERT_TRUE(counter);
  EXPECT_TRUE(counter->unique);
  EXPECT_EQ(counter->typeID, kB);
  auto data = counter->encode(c);
  ASSERT_TRUE(data);
  auto back = r->unmarshal(kB, *data);
  ASSERT_TRUE(back);
  // unmarshal returns a Task pointer; the cast proves that the decoder built a Counter.
  auto* decoded = dynamic_cast<Counter*>(back->get());
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(decoded->Count, 41);
}

TEST(TypeRegistryTest, UnknownTypesAndBadDataFail) {
  auto r = NewTypeRegistry();
  ASSERT_FALSE(r->RegisterType("Counter", kB, std::make_shared<Counter>()));
  EXPECT_EQ(r->lookupType(Unregistered{}).error().Message(),
            "type 'vorerero::task::(anonymous namespace)::Unregistered' is not registered");
  EXPECT_EQ(r->unmarshal(kC, "{}").error().Message(),
            "type with id '33333333-3333-4333-8333-333333333333' is not registered");
  // The first and last don't parse; the middle one parses but has a string where an int belongs.
  // The decoder turns either exception into an Error.
  struct Case {
    const char* data;
  } bad[] = {{"not json"}, {R"({"Count":"many"})"}, {""}};
  for (const auto& c : bad) EXPECT_FALSE(r->unmarshal(kB, c.data)) << c.data;
}

}  // namespace
}  // namespace vorerero::task
