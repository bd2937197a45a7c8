/*
 * These tests check how an Invocation hands out the arguments, managed state and answer of one
 * page call. A fixture builds an application on the fake backend, and each call is made by hand
 * against its handle, so no page or command handler takes part. The lookup tests compare results
 * and exact error texts. The answer tests let the call go out of scope and then look at what its
 * Responder delivered.
 */
#include "talvero/platform/shell/invoke.h"

#include <gtest/gtest.h>

#include "talvero/platform/fake_shell.h"
#include "talvero/platform/shell/builder.h"
#include "test_windows.h"

namespace talvero::platform::shell {
namespace {

// A handle of a built application, for invocations made by hand.
class InvocationTest : public ::testing::Test {
 protected:
  InvocationTest() {
    ShellConfig config;
    config.windows.push_back(win("main"));
    auto built = Builder().build(config, fake_.backend());
    app_.emplace(std::move(built).value());
  }
  // The responder writes through the answer pointer, at the latest when the call is dropped. The
  // optional must therefore outlive the Invocation.
  Invocation call(Json args, std::optional<InvokeAnswer>* answer = nullptr) {
    return Invocation(app_->handle(), "main", "history_delete_entry", std::move(args),
                      Responder([answer](std::optional<InvokeAnswer> a) {
                        if (answer) *answer = std::move(a);
                      }));
  }
  FakeShell fake_;
  std::optional<Application> app_;
};

TEST_F(InvocationTest, TextArgumentsAreTakenByKeyAndTypeChecked) {
  auto c = call(Json{{"ts", "2024-01-01T00:00:00Z"}, {"text", 5}});
  EXPECT_EQ(c.text_arg("ts").value(), "2024-01-01T00:00:00Z");
  auto wrong = c.text_arg("text");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message,
            "invalid args `text` for command `history_delete_entry`: invalid type: a number, "
            "expected a string");
  auto missing = c.text_arg("original");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message,
            "invalid args `original` for command `history_delete_entry`: command "
            "history_delete_entry missing required key original");
}

// An explicit null and an absent key both give nullopt, while a value of another type is an error
// and is not treated as absent.
TEST_F(InvocationTest, OptionalTextAcceptsAbsentNullAndStringOnly) {
  auto c = call(Json{{"a", nullptr}, {"b", "x"}, {"c", 1}, {"d", Json::array()}});
  EXPECT_EQ(c.optional_text_arg("a").value(), std::nullopt);
  EXPECT_EQ(c.optional_text_arg("absent").value(), std::nullopt);
  EXPECT_EQ(c.optional_text_arg("b").value(), std::optional<std::string>("x"));
  EXPECT_FALSE(c.optional_text_arg("c").ok());
  EXPECT_FALSE(c.optional_text_arg("d").ok());
}

TEST_F(InvocationTest, BooleanAndJsonArguments) {
  auto c = call(Json{{"enabled", true}, {"flag", "true"}, {"patch", {{"k", 1}}}, {"n", nullptr}});
  EXPECT_TRUE(c.bool_arg("enabled").value());
  // The text "true" is not converted to a boolean.
  EXPECT_FALSE(c.bool_arg("flag").ok());
  EXPECT_EQ(c.json_arg("patch").value(), (Json{{"k", 1}}));
  // For a JSON argument null is a value like any other, so only the missing key below fails.
  EXPECT_EQ(c.json_arg("n").value(), Json(nullptr));
  EXPECT_FALSE(c.json_arg("missing").ok());
}

TEST_F(InvocationTest, ArgumentsThatAreNoObjectFailEveryLookup) {
  auto c = call(Json::array({1, 2}));
  // The optional lookup is the telling one here: with an object, an absent key would succeed, so
  // the failure must come from the array.
  auto r = c.optional_text_arg("x");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("expected an object"), std::string::npos);
}

struct RuntimeContext {
  int generation = 0;
};

TEST_F(InvocationTest, StateErrorNamesTheArgumentAndTheCommand) {
  auto c = call(Json::object());
  auto missing = c.state<RuntimeContext>("rt");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message,
            "state not managed for field `rt` on command `history_delete_entry`");
  // State is looked up when asked for, so a value managed after the call was made is still found.
  app_->handle().manage(RuntimeContext{7});
  EXPECT_EQ(c.state<RuntimeContext>("rt").value()->generation, 7);
}

TEST_F(InvocationTest, ResponderAnswersOnceAndReportsADroppedCall) {
  std::optional<InvokeAnswer> answer;
  {
    auto c = call(Json::object(), &answer);
    c.resolve(Json(1));
    // The first answer stands; this one is ignored without an error.
    c.reject(Json("late"));
    EXPECT_TRUE(c.responder().answered());
  }
  EXPECT_EQ(answer, (InvokeAnswer{true, Json(1)}));

  int replies = 0;
  bool dropped = false;
  {
    Responder r([&](std::optional<InvokeAnswer> a) {
      ++replies;
      dropped = !a.has_value();
    });
    // Both copies share one answer. Destroying the two gives a single empty reply, not one for
    // each copy.
    Responder copy = r;
  }
  EXPECT_EQ(replies, 1);
  EXPECT_TRUE(dropped);
}

// An answer written as JSON text is the value it parses to; a text that is no JSON equals none.
TEST_F(InvocationTest, AnAnswerAsJsonTextIsItsValue) {
  std::optional<InvokeAnswer> answer;
  {
    auto c = call(Json::object(), &answer);
    c.resolve_json_text(R"([{"ts":"a","n":1.5},null])");
    c.resolve(Json(1));
  }
  ASSERT_TRUE(answer);
  // The text is kept as written, and the comparison below still matches it against a parsed value.
  EXPECT_EQ(answer->value_text, R"([{"ts":"a","n":1.5},null])");
  EXPECT_EQ(answer, (InvokeAnswer{true, Json::array({{{"ts", "a"}, {"n", 1.5}}, nullptr})}));
  EXPECT_NE(answer, (InvokeAnswer{false, Json::array({{{"ts", "a"}, {"n", 1.5}}, nullptr})}));
  // Both sides hold a null value, so the broken text alone makes them differ.
  EXPECT_NE((InvokeAnswer{true, nullptr, "[1,"}), (InvokeAnswer{true, nullptr}));
}

}  // namespace
}  // namespace talvero::platform::shell
