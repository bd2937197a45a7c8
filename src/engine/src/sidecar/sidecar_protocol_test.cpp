/*
 * Pins the wire format of the sidecar protocol and the texts of its errors. Requests are compared
 * with whole expected lines, so a changed member order or number format fails. Answers are parsed
 * from literal JSON, covering full, sparse and unreadable lines. The last test checks the wording
 * of SidecarError, including errors made from a Response.
 */
#include "talvero/engine/sidecar/sidecar_protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "talvero/engine/sidecar/sidecar_error.h"

namespace talvero::engine {
namespace {

using ::testing::HasSubstr;

// In the second case the byte 0xFF of the path comes out as U+FFFD (EF BF BD), while the valid
// umlauts stay unescaped and the quote in the vocabulary is escaped. The fourth shows that an
// empty text is still written, because the member is set. Its duration, 1.234375, is 79/64 and so
// exact in binary, which keeps the expected digits free of rounding.
TEST(SidecarRequestTest, EachCommandCarriesItsMembersInOrderAsOneCompactLine) {
  const struct {
    SidecarRequest request;
    const char* line;
  } cases[] = {
      {ping_request("1"), R"({"id":"1","cmd":"ping"})"},
      {transcribe_request("2", "/tmp/Grüße \xff.wav", "Auto", {"", {"Käse", "a\"b"}}),
       "{\"id\":\"2\",\"cmd\":\"transcribe\",\"wav_path\":\"/tmp/Grüße \xEF\xBF\xBD.wav\","
       "\"language\":\"Auto\",\"profile\":{\"language_bias\":\"\",\"vocabulary\":[\"Käse\","
       "\"a\\\"b\"]}}"},
      {finish_text_request("3", "Hallo\nWelt", 2.0, {}),
       R"({"id":"3","cmd":"finish_text","profile":{"language_bias":"","vocabulary":[]},)"
       R"("text":"Hallo\nWelt","duration_s":2.0})"},
      {finish_text_request("4", "", 1.234375, {}),
       R"({"id":"4","cmd":"finish_text","profile":{"language_bias":"","vocabulary":[]},)"
       R"("text":"","duration_s":1.234375})"},
      {transcribe_window_request("5", "/w.wav", "German"),
       R"({"id":"5","cmd":"transcribe_window","wav_path":"/w.wav","language":"German"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(serialize_request(c.request), c.line);
}

// The first line fills every member. The integer 3 is accepted as a number and read as 3.0, the
// null error stays unset, and the unknown member `extra` is ignored.
TEST(SidecarResponseTest, ReadsEveryMemberAndTreatsNullAsAbsent) {
  auto full = parse_response(
      R"({"id":"7","ok":true,"text":"Hallo Welt.","error":null,"duration_s":3,)"
      R"("language":"German","latency_ms":12.5,"timings":{"model_ms":4},"skipped":"silence",)"
      R"("ready":true,"extra":[1,2]})");
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->id, "7");
  EXPECT_TRUE(full->ok);
  EXPECT_EQ(full->text, "Hallo Welt.");
  EXPECT_EQ(full->error, std::nullopt);
  EXPECT_EQ(full->duration_s, 3.0);
  EXPECT_EQ(full->language, "German");
  EXPECT_EQ(full->latency_ms, 12.5);
  // Compared as parsed JSON, since timings keep whatever structure the sidecar sent.
  EXPECT_EQ(full->timings, Json::parse(R"({"model_ms":4})"));
  EXPECT_EQ(full->skipped, "silence");
  EXPECT_EQ(full->ready, true);

  // The smallest useful answer: `ok` is the one member that must be present, and null counts the
  // same as leaving the others out.
  auto bare = parse_response(R"({"ok":false,"timings":null,"ready":null})");
  ASSERT_TRUE(bare.ok()) << bare.error();
  EXPECT_EQ(bare->id, "") << "an absent id counts as the empty string";
  EXPECT_FALSE(bare->ok);
  EXPECT_EQ(bare->timings, std::nullopt);
  EXPECT_EQ(bare->ready, std::nullopt);
  EXPECT_FALSE(reports_ready(*bare));
}

// Covers three stages in turn: the strict JSON reader (duplicate keys, trailing text, no JSON at
// all), the demand for an object, and the member checks. An absent and a null `ok` give the same
// message.
TEST(SidecarResponseTest, UnreadableLinesFailWithTheReadersText) {
  const struct {
    const char* line;
    const char* error;  // a part of the error text
  } cases[] = {
      {R"({"id":1,"ok":true})", "invalid type for `id`: number, expected a string"},
      {R"({"id":"1"})", "missing field `ok`"},
      {R"({"id":"1","ok":null})", "missing field `ok`"},
      {R"({"id":"1","ok":"yes"})", "invalid type for `ok`: string, expected a boolean"},
      {R"({"id":"1","ok":true,"ready":1})", "invalid type for `ready`: number, expected a boolean"},
      {R"({"id":"1","ok":true,"duration_s":"3"})", "expected a number"},
      {R"({"id":"1","ok":true,"text":["a"]})", "expected a string"},
      {R"({"id":"1","ok":true,"ok":false})", "duplicate"},
      {R"({"id":"1","ok":true} {})", ""},
      {R"(["id","1"])", "invalid type: array, expected a JSON object"},
      {"this is not an answer", ""},
  };
  for (const auto& c : cases) {
    auto r = parse_response(c.line);
    // Stops the test here on an unexpected success, since the lines below read the error.
    ASSERT_FALSE(r.ok()) << c.line;
    EXPECT_THAT(r.error(), HasSubstr(c.error)) << c.line;
    // An empty expected part matches any text, so for those cases this is the check that a message
    // exists at all.
    EXPECT_FALSE(r.error().empty()) << c.line;
  }
}

// Readiness needs both flags: a true `ready` does not count in an answer whose `ok` is false, and
// a missing one counts as false.
TEST(SidecarResponseTest, ReadyNeedsOkAndReady) {
  const struct {
    const char* line;
    bool ready;
  } cases[] = {
      {R"({"ok":true,"ready":true})", true},
      {R"({"ok":true,"ready":false})", false},
      {R"({"ok":true})", false},
      {R"({"ok":false,"ready":true})", false},
  };
  for (const auto& c : cases) {
    auto r = parse_response(c.line);
    ASSERT_TRUE(r.ok()) << c.line;
    EXPECT_EQ(reports_ready(*r), c.ready) << c.line;
  }
}

// A default Response has no error text and so yields "unknown". Durations print in seconds with
// just the decimals they need: 90 s as "90s", 1250 ms as "1.25s".
TEST(SidecarErrorTest, TextForms) {
  Response failed;
  failed.error = "model exploded";
  const struct {
    SidecarError error;
    const char* text;
  } cases[] = {
      {SidecarError::script_not_found("/opt/talvero/python/transcribe_sidecar.py"),
       "sidecar script not found at /opt/talvero/python/transcribe_sidecar.py"},
      {SidecarError::spawn("No such file or directory"), "spawn failed: No such file or directory"},
      {SidecarError::no_pipes(), "sidecar stdin/stdout unavailable"},
      {SidecarError::io("sidecar closed: EOF"), "io: sidecar closed: EOF"},
      {reported_error(failed), "sidecar reported error: model exploded"},
      {reported_error(Response{}), "sidecar reported error: unknown"},
      {SidecarError::invalid_response("x (Antwort mit 1 Zeichen nicht lesbar)"),
       "invalid response: x (Antwort mit 1 Zeichen nicht lesbar)"},
      {SidecarError::timed_out(std::chrono::seconds(90)), "sidecar response timed out after 90s"},
      {SidecarError::timed_out(std::chrono::milliseconds(1250)),
       "sidecar response timed out after 1.25s"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

}  // namespace
}  // namespace talvero::engine
