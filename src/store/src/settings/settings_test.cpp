/*
 * Exercises the settings functions on real files in a temporary data root, with a fake in place of
 * the overlay. Tables cover what a load answers, which patches are refused and which overlay calls
 * follow a patch. Failure tests compare the file with its earlier text and expect no recorded
 * call, because a refused patch must change neither. The last part covers concurrent patches, the
 * size limit and setting a broken file aside.
 */
#include "talvero/store/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "talvero/common/testing.h"
#include "talvero/store/paths.h"
#include "talvero/store/session_log.h"

namespace talvero::store {
namespace {

using talvero::testutil::read_file;
using talvero::testutil::ScopedEnv;
using talvero::testutil::TempDir;
using talvero::testutil::write_file;
using ::testing::HasSubstr;

// Records what a patch asks of the overlay.
class FakeEffects : public SettingsPatchEffects {
 public:
  // Records the call even when the flag stays the same, and returns the old value, which
  // settings_patch needs to detect a change.
  bool exchange_overlay_freely_movable(bool freely) override {
    calls.push_back(freely ? "flag:true" : "flag:false");
    return std::exchange(flag, freely);
  }
  bool overlay_exists() override { return overlay; }
  Status<std::string> restore_overlay_position(int32_t x, int32_t y) override {
    calls.push_back("restore:" + std::to_string(x) + "," + std::to_string(y));
    // The call is recorded before it fails, so a test can see that the move was attempted.
    if (fail_moves) return err(std::string("no monitor"));
    return Unit{};
  }
  Status<std::string> place_overlay_default() override {
    calls.push_back("default");
    if (fail_moves) return err(std::string("no monitor"));
    return Unit{};
  }
  void emit_event(std::string_view name, const Json& payload) override {
    calls.push_back(std::string(name) + " " + to_compact_json(payload));
  }
  void sync_overlay_visibility() override { calls.push_back("sync"); }

  // Preset by the tests before a patch: flag is the state already applied, overlay says whether a
  // window exists, and fail_moves makes both placements fail.
  bool flag = false;
  bool overlay = true;
  bool fail_moves = false;
  std::vector<std::string> calls;
};

// dir_ must stay declared before env_, whose initializer takes its path. The folder starts without
// a settings file; put creates one.
class SettingsTest : public ::testing::Test {
 protected:
  SettingsTest() : env_("TALVERO_DATA_ROOT", dir_.path().string()) {}
  std::filesystem::path file() const { return dir_.path() / "config" / "settings.json"; }
  void put(const std::string& content) { write_file(file(), content); }

  TempDir dir_;
  ScopedEnv env_;
};

// Builds a full answer from the all-null one by overwriting the given members. The comparison is
// made on text, so it also covers the order of the keys, not just their values.
std::string all_null_except(const std::string& members) {
  Json all = settings_json(RawSettings{});
  Json over = Json::parse(members);
  for (const auto& [k, v] : over.items()) all[k] = v;
  return to_compact_json(all);
}

struct LoadCase {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  std::string content;
  std::string want;  // settings_load's answer, compact, or "Parse: <part of the message>"
};

class SettingsLoadTest : public SettingsTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(SettingsLoadTest, Answers) {
  const LoadCase& c = GetParam();
  put(c.content);
  auto r = settings_load();
  // rfind at position 0 is a prefix test, and substr(7) below drops the seven characters of
  // "Parse: ". With nothing after the prefix, any message of that kind matches.
  if (c.want.rfind("Parse: ", 0) == 0) {
    ASSERT_FALSE(r.ok()) << to_compact_json(*r);
    EXPECT_EQ(r.error()["kind"], "Parse");
    EXPECT_THAT(r.error()["message"].get<std::string>(), HasSubstr(c.want.substr(7)));
    // What settings_load reports as an error, load_settings turns into plain defaults.
    EXPECT_EQ(load_settings(), RawSettings{});
  } else {
    ASSERT_TRUE(r.ok()) << to_compact_json(r.error());
    EXPECT_EQ(to_compact_json(*r), c.want);
  }
}

// The position rows hold both ends of the 32-bit range, which load, and 3000000000, which reads as
// unset. The 200000 nested arrays sit under an unknown key: depth is refused for the whole file,
// even where the value would have been skipped. An empty file is a parse error, unlike a missing
// one.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingsLoadTest,
    ::testing::Values(
        LoadCase{"empty_object", "{}", all_null_except("{}")},
        LoadCase{"values_in_declared_order",
                 R"({"overlay_position_y": -2147483648, "hotkey": "alt", "sound_enabled": false,
                     "overlay_position_x": 2147483647})",
                 all_null_except(R"({"hotkey": "alt", "sound_enabled": false,
                     "overlay_position_x": 2147483647, "overlay_position_y": -2147483648})")},
        LoadCase{"two_byte_order_marks", "\xEF\xBB\xBF\xEF\xBB\xBF{\"language\": \"de\"}",
                 all_null_except(R"({"language": "de"})")},
        LoadCase{"null_is_unset_and_unknown_keys_skipped",
                 R"({"hotkey": null, "foo": [1, {"x": 2}]})", all_null_except("{}")},
        // A wrong-typed value costs its own key only.
        LoadCase{"fractional_position", R"({"overlay_position_x": 12.5, "overlay_position_y": 4})",
                 all_null_except(R"({"overlay_position_y": 4})")},
        LoadCase{"position_beyond_32_bits", R"({"overlay_position_y": 3000000000})",
                 all_null_except("{}")},
        LoadCase{"number_for_a_string", R"({"hotkey": 5, "language": "de"})",
                 all_null_except(R"({"language": "de"})")},
        LoadCase{"text_for_a_boolean", R"({"sound_enabled": "yes", "hotkey": "alt"})",
                 all_null_except(R"({"hotkey": "alt"})")},
        LoadCase{"nested_200000_deep_beside_a_known_key",
                 R"({"hotkey": "alt", "x": )" + std::string(200'000, '[') +
                     std::string(200'000, ']') + "}",
                 "Parse: nesting deeper than 256 levels"},
        LoadCase{"duplicate_key", R"({"hotkey": "ctrl+win", "hotkey": "alt"})",
                 "Parse: duplicate key \"hotkey\""},
        LoadCase{"trailing_text", R"({} x)", "Parse: line 1"},
        LoadCase{"not_an_object", "[]", "Parse: expected a settings object"},
        LoadCase{"empty_file", "", "Parse: "}),
    [](const auto& info) { return info.param.name; });

TEST_F(SettingsTest, MissingFileLoadsAsNullAndUnreadableAsIo) {
  auto missing = settings_load();
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->is_null());
  // A success holding nullopt, not an error.
  EXPECT_EQ(read_settings(file()).value(), std::nullopt);

  // A folder at the file's path exists but cannot be read as a file, which gives an Io error
  // instead of the null of a missing one.
  std::filesystem::create_directories(file());
  auto unreadable = settings_load();
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error()["kind"], "Io");
  EXPECT_EQ(load_settings(), RawSettings{});
}

// One patch shows each merge rule: "foo" is added though unknown, "hotkey" is overwritten with
// null, and "zzz" is replaced whole, losing "deep".
TEST_F(SettingsTest, PatchMergesTopLevelKeysAndWritesThemSorted) {
  put("\xEF\xBB\xBF{\"zzz\": {\"deep\": 1}, \"hotkey\": \"ctrl+alt\"}");
  FakeEffects effects;
  auto r = settings_patch(
      Json::parse(R"({"overlay_enabled": false, "foo": 1, "hotkey": null, "zzz": {"new": 2}})"),
      effects);
  ASSERT_TRUE(r.ok()) << to_compact_json(r.error());
  EXPECT_TRUE(r->is_null());
  // The byte order mark is gone as well, since the file is written anew from the parsed object.
  EXPECT_EQ(read_file(file()),
            "{\n  \"foo\": 1,\n  \"hotkey\": null,\n  \"overlay_enabled\": false,\n"
            "  \"zzz\": {\n    \"new\": 2\n  }\n}\n");
  // The null hotkey reads as unset, and the unknown "foo" and "zzz" stay in the file but not in
  // the answer.
  EXPECT_EQ(to_compact_json(settings_load().value()),
            all_null_except(R"({"overlay_enabled": false})"));
}

// A file that settings_load refuses is not written over: the patch answers its read error.
TEST_F(SettingsTest, PatchRefusesAFileThatIsNoReadableSettingsObject) {
  struct Case {
    std::string content;
    std::string message_part;
  };
  // The last row nests 300 arrays, past the 256 levels the parser accepts.
  for (const Case& c :
       {Case{"[1, 2]", "expected a settings object"},
        Case{R"("hotkey")", "expected a settings object"},
        Case{R"({"hotkey": "ctrl+win", "hotkey": "alt"})", "duplicate key"},
        Case{"{\"a\": " + std::string(300, '[') + std::string(300, ']') + "}", "nesting deeper"}}) {
    put(c.content);
    FakeEffects effects;
    auto r = settings_patch(Json::parse(R"({"language": "de"})"), effects);
    ASSERT_FALSE(r.ok()) << c.content;
    EXPECT_EQ(r.error()["kind"], "Parse");
    EXPECT_THAT(r.error()["message"].get<std::string>(), HasSubstr(c.message_part));
    // Compared byte for byte: the text the user may still repair is untouched.
    EXPECT_EQ(read_file(file()), c.content);
    EXPECT_TRUE(effects.calls.empty());
  }
}

TEST_F(SettingsTest, AWrongTypedValueIsPatchableAndNamedInTheSessionLogOnce) {
  close_session_log();
  ASSERT_TRUE(open_session_log({.redirect_standard_streams = false}).has_value());
  // The 7 matters: logged messages are remembered for the whole process, and the load table
  // already uses 5 for hotkey, so sharing that value could suppress the line expected here.
  put(R"({"hotkey": 7, "language": "de"})");
  EXPECT_EQ(load_settings().language, "de");
  EXPECT_EQ(load_settings().hotkey, std::nullopt);
  FakeEffects effects;
  // The merge takes the file as it is, wrong hotkey included, because only the patch's own values
  // are checked.
  ASSERT_TRUE(settings_patch(Json::parse(R"({"sound_enabled": false})"), effects).ok());
  EXPECT_EQ(load_settings().sound_enabled, false);
  std::string log = read_file(*session_log_path());
  close_session_log();
  const std::string line =
      "[settings] value ignored, the key reads as unset: invalid type for \"hotkey\": expected "
      "null or a string, found 7\n";
  // Four reads meet the wrong value, one of them inside the patch, yet the line may appear only
  // once.
  auto first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "logged more than once";
}

// The engine start's line names the file and the reader's error; the file stays as it was.
TEST_F(SettingsTest, TheStartNamesAnUnreadableFileAndItsErrorInTheSessionLog) {
  close_session_log();
  ASSERT_TRUE(open_session_log({.redirect_standard_streams = false}).has_value());
  const std::string cut = "{\n  \"hotkey\": \"alt+win\",\n  \"language\": \"Ger";
  put(cut);
  EXPECT_EQ(load_settings_for_start(), RawSettings{});
  EXPECT_EQ(read_file(file()), cut);
  // A second start on a repaired file, so that both kinds of log line can be compared in one log.
  put(R"({"hotkey": "alt+win"})");
  EXPECT_EQ(load_settings_for_start().hotkey, "alt+win");
  std::string log = read_file(*session_log_path());
  close_session_log();
  const auto unreadable =
      log.find("settings unreadable, the defaults are in use: " + file().string() + ": parse: ");
  ASSERT_NE(unreadable, std::string::npos) << log;
  EXPECT_THAT(log.substr(unreadable), HasSubstr("line 3")) << "the reader's position";
  // The first and last match coincide, so the line is not repeated: the unreadable start must not
  // claim that settings were loaded.
  EXPECT_EQ(log.find("settings loaded"), log.rfind("settings loaded")) << log;
  EXPECT_GT(log.find("settings loaded"), unreadable) << log;
}

struct RefusedCase {
  const char* name;
  std::string patch;
  // For a wrong-typed value this is the key, which the message must name; for a patch that is no
  // object it is the full message.
  std::string message_part;
};

class RefusedPatchTest : public SettingsTest, public ::testing::WithParamInterface<RefusedCase> {};

// A refused patch answers Parse, writes nothing and leaves the overlay alone.
TEST_P(RefusedPatchTest, WritesNothing) {
  const RefusedCase& c = GetParam();
  // The saved coordinate lets the test confirm at the end that the old settings still load.
  const std::string before = "{\n  \"hotkey\": \"alt\",\n  \"overlay_position_x\": 10\n}\n";
  put(before);
  FakeEffects effects;
  auto r = settings_patch(Json::parse(c.patch), effects);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error()["kind"], "Parse");
  EXPECT_THAT(r.error()["message"].get<std::string>(), HasSubstr(c.message_part));
  EXPECT_EQ(read_file(file()), before);
  EXPECT_TRUE(effects.calls.empty());
  EXPECT_EQ(load_settings().overlay_position_x, 10);
  // One entry in the folder means that neither a temporary file nor a second copy was left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file().parent_path()), {}), 1);
}

// -2147483649 is one below the smallest 32-bit value. In the last row the valid "language" must
// not be written either, since one bad value refuses the whole patch.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedPatchTest,
    ::testing::Values(RefusedCase{"array", "[]", "settings patch must be a JSON object"},
                      RefusedCase{"text", R"("hotkey")", "settings patch must be a JSON object"},
                      RefusedCase{"fractional_position", R"({"overlay_position_x": 12.5})",
                                  "overlay_position_x"},
                      RefusedCase{"position_beyond_32_bits",
                                  R"({"overlay_position_y": -2147483649})", "overlay_position_y"},
                      RefusedCase{"number_for_a_string", R"({"hotkey": 5})", "hotkey"},
                      RefusedCase{"text_for_a_boolean", R"({"overlay_freely_movable": "true"})",
                                  "overlay_freely_movable"},
                      RefusedCase{"one_bad_among_good", R"({"language": "de", "mic_label": ["a"]})",
                                  "mic_label"}),
    [](const auto& info) { return info.param.name; });

// Pins the whole error object, not just a part of its message, and checks that a refused patch
// does not create the file.
TEST_F(SettingsTest, ExactMessageOfTheNonObjectPatch) {
  FakeEffects effects;
  auto r = settings_patch(Json::array(), effects);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(to_compact_json(r.error()),
            R"({"kind":"Parse","message":"settings patch must be a JSON object"})");
  EXPECT_FALSE(std::filesystem::exists(file()));
}

// The file ends where the value should begin. The patch would supply that same key, but it must
// not paper over a file that does not parse.
TEST_F(SettingsTest, BrokenFileFailsThePatchAndStays) {
  put("{\"hotkey\": ");
  FakeEffects effects;
  auto r = settings_patch(Json::parse(R"({"hotkey": "alt"})"), effects);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error()["kind"], "Parse");
  EXPECT_EQ(read_file(file()), "{\"hotkey\": ");
  EXPECT_TRUE(effects.calls.empty());
}

TEST_F(SettingsTest, FailedWriteAnswersIoAndLeavesTheOverlayAlone) {
  // With a plain file in place of the folder, the read finds nothing at the settings path and goes
  // on as if there were no settings; it is the write that fails.
  write_file(dir_.path() / "config", "a file where the folder belongs");
  FakeEffects effects;
  auto r = settings_patch(Json::parse(R"({"hotkey": "alt"})"), effects);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error()["kind"], "Io");
  EXPECT_TRUE(effects.calls.empty());
}

// flag_before is the state the overlay had applied, set apart from what the file says, so a row
// can make the two agree or differ.
struct OverlayCase {
  const char* name;
  std::string file;  // before the patch
  bool flag_before, overlay_exists, fail_moves;
  std::string patch;
  std::vector<std::string> want_calls;
};

class PatchOverlayTest : public SettingsTest, public ::testing::WithParamInterface<OverlayCase> {};

TEST_P(PatchOverlayTest, FollowsTheNewSettings) {
  const OverlayCase& c = GetParam();
  put(c.file);
  FakeEffects effects;
  // All three must be set before the patch, which consults them while it runs.
  effects.flag = c.flag_before;
  effects.overlay = c.overlay_exists;
  effects.fail_moves = c.fail_moves;
  auto r = settings_patch(Json::parse(c.patch), effects);
  // Holds for the row with a failing move too: the settings are saved, so the command succeeds.
  ASSERT_TRUE(r.ok()) << to_compact_json(r.error());
  // Compares the order as well: flag, then the move if there is one, then the event, then the
  // sync.
  EXPECT_EQ(effects.calls, c.want_calls);
}

// The form in which FakeEffects records an event: the name, a space, then the compact payload.
const std::string kEvent = "overlay:settings-changed ";

// A move needs a changed flag, an existing overlay and, when turning on, both coordinates; the
// rows take these away one at a time. In the row without a window the null patch reads as false,
// so the flag flips from true but nothing is placed. The event and the sync appear in every row.
INSTANTIATE_TEST_SUITE_P(
    Table, PatchOverlayTest,
    ::testing::Values(
        OverlayCase{"turned_on_restores_the_saved_position",
                    R"({"overlay_position_x": -5, "overlay_position_y": 7})",
                    false,
                    true,
                    false,
                    R"({"overlay_freely_movable": true})",
                    {"flag:true", "restore:-5,7",
                     kEvent + R"({"freelyMovable":true,"showOnlyWhileRecording":false})", "sync"}},
        OverlayCase{
            "turned_on_with_one_coordinate_moves_nothing",
            R"({"overlay_position_x": -5})",
            false,
            true,
            false,
            R"({"overlay_freely_movable": true, "overlay_show_only_while_recording": true})",
            {"flag:true", kEvent + R"({"freelyMovable":true,"showOnlyWhileRecording":true})",
             "sync"}},
        OverlayCase{"turned_off_places_the_default",
                    "{}",
                    true,
                    true,
                    false,
                    R"({"overlay_freely_movable": false})",
                    {"flag:false", "default",
                     kEvent + R"({"freelyMovable":false,"showOnlyWhileRecording":false})", "sync"}},
        OverlayCase{"unchanged_moves_nothing_but_tells_and_syncs",
                    R"({"overlay_freely_movable": true, "overlay_position_x": 1,
                        "overlay_position_y": 2})",
                    true,
                    true,
                    false,
                    R"({"language": "de"})",
                    {"flag:true",
                     kEvent + R"({"freelyMovable":true,"showOnlyWhileRecording":false})", "sync"}},
        OverlayCase{"no_overlay_window",
                    "{}",
                    true,
                    false,
                    false,
                    R"({"overlay_freely_movable": null})",
                    {"flag:false",
                     kEvent + R"({"freelyMovable":false,"showOnlyWhileRecording":false})", "sync"}},
        OverlayCase{
            "failed_move_still_succeeds",
            "{}",
            true,
            true,
            true,
            R"({"overlay_freely_movable": false})",
            {"flag:false", "default",
             kEvent + R"({"freelyMovable":false,"showOnlyWhileRecording":false})", "sync"}}),
    [](const auto& info) { return info.param.name; });

// The lock around read, merge and write keeps concurrent patches from losing each other's keys.
TEST_F(SettingsTest, ConcurrentPatchesKeepEveryKey) {
  // Six threads with ten patches each write 60 different keys, "k0_0" to "k5_9". They are unknown
  // keys, which the type check lets through.
  constexpr int kThreads = 6, kPatches = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // One per thread, because the recorded calls are kept in a plain vector without a lock.
      FakeEffects effects;
      for (int i = 0; i < kPatches; ++i) {
        Json patch = {{"k" + std::to_string(t) + "_" + std::to_string(i), i}};
        EXPECT_TRUE(settings_patch(patch, effects).ok());
      }
    });
  }
  // All writers must be done before the file is read.
  for (auto& t : threads) t.join();
  auto doc = parse_json_strict(read_file(file()));
  ASSERT_TRUE(doc.ok());
  // A patch merged into an outdated copy would drop another thread's key and leave fewer than 60.
  EXPECT_EQ(doc->size(), static_cast<size_t>(kThreads * kPatches));
}

// Three patches of 7 MiB: the third would take the file past what settings_load reads, so it
// is refused with the reader's error and the file stays; a small patch still works after it.
TEST_F(SettingsTest, APatchThatWouldMakeTheFileUnreadableIsRefused) {
  // 7 << 20 is 7340032 bytes. Two such values, about 14 MiB, are still accepted; the third would
  // bring the file to about 21 MiB.
  const std::string big(7 << 20, 'x');
  FakeEffects effects;
  ASSERT_TRUE(settings_patch(Json{{"a", big}}, effects).ok());
  ASSERT_TRUE(settings_patch(Json{{"b", big}}, effects).ok());
  const std::string before = read_file(file());
  auto refused = settings_patch(Json{{"c", big}}, effects);
  ASSERT_FALSE(refused.ok());
  // The error must arise before the old file is replaced, so the text is compared with the copy
  // taken after the second patch.
  EXPECT_EQ(refused.error(), (Json{{"kind", "Io"}, {"message", "File too large"}}));
  EXPECT_EQ(read_file(file()), before);
  EXPECT_TRUE(settings_patch(Json{{"language", "de"}}, effects).ok());
  auto loaded = settings_load();
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ((*loaded)["language"], "de");
}

// A command's value, or {"error": its error}.
Json answer_of(const CommandResult& r) { return r.ok() ? *r : Json{{"error", r.error()}}; }

// Adds a fixed clock, so the names of files set aside can be written out in the tests.
class SetAsideTest : public SettingsTest {
 protected:
  SetAsideTest() : clock_(UtcTime(std::chrono::seconds(1741064767))) {}  // 2025-03-04T05:06:07Z
  std::filesystem::path aside(const std::string& name) const { return file().parent_path() / name; }
  FakeClock clock_;
};

// An unreadable file is moved beside itself under a name that says so; an earlier one with
// that name is never replaced. The defaults are read then, and the next patch starts anew.
TEST_F(SetAsideTest, AnUnreadableFileIsKeptAsideBesideItself) {
  // Occupies the first name for this second, so the first attempt finds it taken and the second
  // one adds "-2".
  write_file(aside("settings.unreadable-20250304T050607Z.json"), "earlier");
  put("{\"hotkey\": ");
  auto moved = settings_set_aside(clock_);
  ASSERT_TRUE(moved.ok()) << moved.error();
  // The answer is the full path of the file set aside, as a JSON string.
  EXPECT_EQ(*moved, Json(aside("settings.unreadable-20250304T050607Z-2.json").string()));
  EXPECT_EQ(read_file(aside("settings.unreadable-20250304T050607Z-2.json")), "{\"hotkey\": ");
  EXPECT_EQ(read_file(aside("settings.unreadable-20250304T050607Z.json")), "earlier");
  // Moved, not copied: the settings path is free again, and the load below answers null as for a
  // first start.
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(answer_of(settings_load()), Json(nullptr));
  FakeEffects effects;
  ASSERT_TRUE(settings_patch(Json{{"language", "de"}}, effects).ok());
  // Only the patched key is there; nothing of the broken text is carried over.
  EXPECT_EQ(Json::parse(read_file(file())), (Json{{"language", "de"}}));
}

// A file that reads, or none, stays as it is: a page that saw an older state moves nothing.
TEST_F(SetAsideTest, AReadableOrMissingFileStays) {
  // No file exists at this point, and the call still succeeds with null.
  EXPECT_EQ(answer_of(settings_set_aside(clock_)), Json(nullptr));
  put("{\"language\": \"de\"}");
  EXPECT_EQ(answer_of(settings_set_aside(clock_)), Json(nullptr));
  EXPECT_EQ(read_file(file()), "{\"language\": \"de\"}");
  // Only settings.json is in the folder, so no copy was set aside either.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file().parent_path()), {}), 1);
}

}  // namespace
}  // namespace talvero::store
