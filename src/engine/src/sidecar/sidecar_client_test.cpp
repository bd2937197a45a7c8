// The sidecar client against real processes: the scripted fake sidecar for the failure paths
// and the real script with the test recognizer for the commands and the environment.
#include "talvero/engine/sidecar/sidecar_client.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "sidecar_test_support.h"
#include "talvero/common/json.h"
#include "talvero/common/testing.h"
#include "talvero/engine/sidecar/sidecar_launch.h"
#include "talvero/store/session_log.h"

namespace talvero::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testutil::eventually;
using testutil::process_gone;
using testutil::read_file;
using testutil::ScopedEnv;
using testutil::write_file;

// Reads the whole file again at each call, so a test can poll a record that a running sidecar is
// still adding to.
std::vector<Json> json_lines(const fs::path& file) {
  std::vector<Json> out;
  std::istringstream in(read_file(file));
  for (std::string line; std::getline(in, line);) {
    // A line still being written does not parse yet.
    Json value = Json::parse(line, nullptr, false);
    // With exceptions turned off, a broken line gives a discarded value. It is left out here and
    // appears in a later call once it is complete.
    if (!value.is_discarded()) out.push_back(std::move(value));
  }
  return out;
}

// Text for a failed assertion's message. It looks at the state first, because an answer has no
// error to read.
std::string error_text(const Result<Response, SidecarError>& r) {
  return r.ok() ? "(an answer)" : r.error().text();
}

// Points the standard streams elsewhere for one scope and puts them back at its end.
class SavedStandardStreams {
 public:
  SavedStandardStreams() : out_(::dup(1)), err_(::dup(2)) {}
  // dup2 closes whatever 1 and 2 point to at that moment, which ends a redirect made within the
  // scope. After that the saved copies are no longer needed.
  ~SavedStandardStreams() {
    ::dup2(out_, 1);
    ::dup2(err_, 2);
    ::close(out_);
    ::close(err_);
  }

 private:
  int out_, err_;
};

// Each test runs in its own sandbox, with standard error (the client's log lines and the
// sidecar's diagnostics) written to a file there.
class SidecarClientTest : public ::testing::Test {
 protected:
  // streams_ is already constructed when SetUp runs, so it has saved the real standard error.
  // Close-on-exec applies to the opened descriptor only: the copy that dup2 makes as 2 stays open
  // in child processes. Append mode keeps several writers from overwriting each other.
  void SetUp() override {
    int fd = ::open(stderr_path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::dup2(fd, 2);
    ::close(fd);
  }

  fs::path stderr_path() const { return sandbox_.path() / "stderr.log"; }
  std::string log() const { return read_file(stderr_path()); }

  testing::SidecarSandbox sandbox_;
  // Declared after the sandbox and so destroyed before it: standard error points back to its old
  // target when the sandbox goes.
  SavedStandardStreams streams_;
};

// Drives the fake sidecar through environment variables that the child inherits: it reads its
// steps from the plan file and writes what it sees to the record file, which the tests then check.
class FakeSidecarTest : public SidecarClientTest {
 protected:
  // The paths come from the base class's sandbox, which exists before these members are built. The
  // two variables given no value are unset for the test, so settings from outside cannot change
  // the script's behaviour.
  FakeSidecarTest()
      : plan_env_("TALVERO_FAKE_SIDECAR_PLAN", plan_path().string()),
        record_env_("TALVERO_FAKE_SIDECAR_RECORD", record_path().string()),
        state_env_("TALVERO_FAKE_SIDECAR_STATE", std::nullopt),
        default_env_("TALVERO_FAKE_SIDECAR_DEFAULT", std::nullopt) {
    plan({});
  }

  fs::path plan_path() const { return sandbox_.path() / "plan.txt"; }
  fs::path record_path() const { return sandbox_.path() / "record.jsonl"; }

  // Starts the sidecar and waits until it runs, so that a short time-out measures only the
  // plan, not the interpreter's start on a busy machine.
  void start_and_wait(SidecarClient& client) {
    ASSERT_TRUE(client.prewarm().ok());
    // A spawned process is not yet a running script. The two counts meet once each process the
    // client has started has written its own start record.
    ASSERT_TRUE(eventually([&] { return records("start").size() == client.spawn_count(); }));
  }

  // One line of the plan serves one request, and semicolons separate the steps within it. Requests
  // beyond the plan get a plain answer, so an empty plan answers everything.
  void plan(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    write_file(plan_path(), text);
  }

  // The limits are wide, so a busy machine does not cause a time-out in tests that are not about
  // one.
  SidecarConfig config(SidecarTimeouts timeouts = {.ping = 10s, .request = 10s}) const {
    return {testing::python_interpreter(), testing::fake_sidecar_script(), "parakeet", timeouts};
  }

  // Picks the records of one kind, in the order they were written. The tests rely on that order:
  // index 1 of the start records is the second process.
  std::vector<Json> records(std::string_view event) const {
    std::vector<Json> out;
    for (auto& r : json_lines(record_path())) {
      if (r["event"] == event) out.push_back(r);
    }
    return out;
  }

 private:
  ScopedEnv plan_env_, record_env_, state_env_, default_env_;
};

// One row of the table below: what the sidecar does with the first request, under which limits,
// and what the client must return, log and keep running.
struct OutcomeCase {
  const char* name;
  std::vector<std::string> plan;  // for the first request; later ones get a plain answer
  // Applies to the first exchange only; the ping after it has the 10 s of the configuration.
  std::chrono::milliseconds timeout;
  bool startup;
  // "ok", "ok false: <the reported error>" or the start of the error's text.
  std::string first;
  std::vector<std::string> log_parts;
  std::uint64_t processes;  // started once the next request has been answered
};

// GoogleTest finds this function by its name and prints the case's name instead of the bytes of
// the struct.
void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class SidecarOutcomeTest : public FakeSidecarTest,
                           public ::testing::WithParamInterface<OutcomeCase> {};

// One request with the case's plan, then a ping that must be answered: by the same process
// when the first outcome keeps it, by a new one when it killed it.
TEST_P(SidecarOutcomeTest, FirstRequestThenTheNext) {
  const OutcomeCase& c = GetParam();
  plan(c.plan);
  SidecarClient client(config());
  // The process has to be up first, or a limit of 300 ms could run out during the interpreter's
  // start.
  start_and_wait(client);
  std::string id = client.next_request_id();
  // The expected log lines and plans speak of id 1, so the first id must be just that.
  ASSERT_EQ(id, "1");
  // Calls exchange directly, because ping fixes the time-out and the startup flag that the cases
  // vary. Quiet stays off, so a success is logged.
  auto first = client.exchange(id, ping_request(id), c.timeout, {.startup = c.startup});
  if (c.first == "ok") {
    ASSERT_TRUE(first.ok()) << error_text(first);
    EXPECT_EQ(first->id, "1");
    EXPECT_TRUE(reports_ready(*first));
  } else if (c.first.starts_with("ok false: ")) {
    // An answer with ok false is a successful exchange: the error sits inside the answer. "ok
    // false: model exploded" loses its prefix here and is compared with "sidecar reported error:
    // model exploded".
    ASSERT_TRUE(first.ok()) << error_text(first);
    EXPECT_FALSE(first->ok);
    EXPECT_EQ(reported_error(*first).text(),
              "sidecar reported error: " + c.first.substr(std::string("ok false: ").size()));
  } else {
    ASSERT_FALSE(first.ok());
    EXPECT_THAT(first.error().text(), StartsWith(c.first));
  }

  // If a line left over from the first request were taken for this answer, the id or the ready
  // state would not match.
  auto next = client.ping();
  ASSERT_TRUE(next.ok()) << error_text(next);
  EXPECT_EQ(next->id, "2");
  EXPECT_TRUE(reports_ready(*next));
  // One process means that the first outcome kept it, two that it was killed and replaced. The
  // client's counter and the script's own records must agree on that.
  EXPECT_EQ(client.spawn_count(), c.processes);
  EXPECT_EQ(records("start").size(), c.processes) << read_file(record_path());
  const std::string text = log();
  for (const auto& part : c.log_parts) EXPECT_THAT(text, HasSubstr(part));
  EXPECT_THAT(text, Not(HasSubstr("exchange id=2 ok"))) << "a ping is quiet";
}

// Where the numbers come from: 17000000 bytes exceed the limit of 16 * 1024 * 1024 = 16777216.
// With the id filled in, {"id":"1","ready":true} has 23 characters, and the line with the numeric
// id has 31. In the last case lines come at about 0, 0.25, 0.5 and 0.75 s and the answer at 1 s;
// the deadline at 0.6 s falls between the third and the fourth. A limit that began anew with each
// line would let the answer through.
const OutcomeCase kOutcomes[] = {
    {"WrongIdIsSkipped",
     {"wrong-id; answer"},
     5s,
     false,
     "ok",
     {"[transcribe] ignored response with unexpected id=1-other (expected 1)\n",
      "[transcribe] exchange id=1 ok in "},
     1},
    {"BlankLinesAreSkippedAndBlanksAroundAnAnswerTrimmed",
     {R"(blank; raw  {"id":"{id}","ok":true,"ready":true} \r; blank)"},
     5s,
     false,
     "ok",
     {"[transcribe] exchange id=1 ok in "},
     1},
    {"OkFalseIsAnAnswer", {"fail model exploded"}, 5s, false, "ok false: model exploded", {}, 1},
    // Left in the pipe, each would answer (and fail) one of the next exchanges.
    {"GarbageLinesBeforeTheAnswerAreSkipped",
     {"garbage; garbage two; answer"},
     5s,
     false,
     "ok",
     {"[transcribe] skipped unreadable line: ", " (Antwort mit 21 Zeichen nicht lesbar)\n",
      "[transcribe] exchange id=1 ok in "},
     1},
    {"AnAnswerWithANumericIdIsNoAnswerAndSkipped",
     {R"(raw {"id":{id},"ok":true,"ready":true}; answer)"},
     5s,
     false,
     "ok",
     {"[transcribe] skipped unreadable line: invalid type for `id`: number, expected a string "
      "(Antwort mit 31 Zeichen nicht lesbar)\n"},
     1},
    // Dropped at 16 MiB, the line fails its exchange at once instead of in the time-out; the
    // answer behind it is then one to skip.
    {"AnOverlongLineFailsTheExchangeAtOnce",
     {"long 17000000; answer"},
     60s,
     false,
     "invalid response: dropped an output line longer than 16777216 bytes",
     {"[transcribe] dropped an output line longer than 16777216 bytes from the sidecar\n",
      "[transcribe] ignored response with unexpected id=1 (expected 2)\n"},
     1},
    {"MissingOkIsUnreadable",
     {R"(raw {"id":"{id}","ready":true})"},
     5s,
     false,
     "invalid response: missing field `ok` (Antwort mit 23 Zeichen nicht lesbar)",
     {},
     1},
    {"InvalidUtf8KillsTheSidecar",
     {"invalid-utf8"},
     5s,
     false,
     "io: sidecar closed: stream did not contain valid UTF-8",
     {"[transcribe] exchange id=1 IO after ",
      ": sidecar closed: stream did not contain valid UTF-8 — killing\n",
      "[transcribe] killing sidecar (io)\n"},
     2},
    {"CrashAfterReadingKillsAndTheNextRequestRestarts",
     {"crash-after 9"},
     5s,
     false,
     "io: sidecar closed: EOF",
     {": sidecar closed: EOF — killing\n", "[transcribe] killing sidecar (io)\n",
      "[transcribe] spawning sidecar #2 — "},
     2},
    {"TimeOutKills",
     {"sleep 3; answer"},
     300ms,
     false,
     "sidecar response timed out after 300ms",
     {"[transcribe] exchange id=1 TIMEOUT after 300ms (waited ", ") — killing\n",
      "[transcribe] killing sidecar (timeout)\n"},
     2},
    {"TimeOutInStartupKeepsTheSidecarAndItsLateAnswerIsSkipped",
     {"sleep 1; answer"},
     300ms,
     true,
     "sidecar response timed out after 300ms",
     {") — keeping sidecar alive during startup\n",
      "[transcribe] ignored response with unexpected id=1 (expected 2)\n"},
     1},
    // Every gap is shorter than the time-out, the whole exchange is longer.
    {"SkippedLinesDoNotExtendTheDeadline",
     {"wrong-id; sleep 0.25; blank; sleep 0.25; wrong-id; sleep 0.25; wrong-id; sleep 0.25; "
      "answer"},
     600ms,
     false,
     "sidecar response timed out after 600ms",
     {"[transcribe] killing sidecar (timeout)\n"},
     2},
};

// The case's name becomes part of the test's name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Plans, SidecarOutcomeTest, ::testing::ValuesIn(kOutcomes),
                         [](const auto& info) { return std::string(info.param.name); });

// The fake sidecar starts a child of its own and then never answers. The time-out must end both,
// which shows that the kill reaches the whole tree and not just the direct child.
TEST_F(FakeSidecarTest, HangIsKilledWithItsGrandchild) {
  plan({"hang"});
  // The limit also covers the next request's fresh start: a busy machine has taken over 1 s.
  SidecarClient client(config({.ping = 10s, .request = 3s}));
  start_and_wait(client);
  auto hung = client.transcribe_window("/nowhere.wav", "Auto");
  ASSERT_FALSE(hung.ok());
  EXPECT_EQ(hung.error().text(), "sidecar response timed out after 3s");
  ASSERT_EQ(records("grandchild").size(), 1u);
  // The pids come from the script's own records, as the client does not know the grandchild.
  const int grandchild = records("grandchild")[0]["child"].get<int>();
  const int sidecar = records("start")[0]["pid"].get<int>();
  EXPECT_TRUE(eventually([&] { return process_gone(grandchild) && process_gone(sidecar); }));
  // The entry is cleared together with the kill, so no pid of a dead process is handed out.
  EXPECT_EQ(client.running_pid(), std::nullopt);

  // The plan had one line and the hung request used it up, so the new process answers plainly.
  auto next = client.transcribe_window("/nowhere.wav", "Auto");
  ASSERT_TRUE(next.ok()) << error_text(next);
  EXPECT_EQ(next->text, "fake window");
  EXPECT_EQ(client.spawn_count(), 2u);
}

// The process answers the ping and then exits with code 5 before it reads another request. The
// client must notice this before it writes, so that the request goes to the new process.
TEST_F(FakeSidecarTest, SidecarThatDiedBetweenRequestsIsReapedAndTheRequestNotLost) {
  plan({"answer", "crash-before 5"});
  SidecarClient client(config());
  ASSERT_TRUE(client.ping().ok());
  // Taken while the client still records the process. The client itself collects the exit status
  // only at the next request, which is why the log can name code 5 further down.
  const auto first = client.running_pid();
  ASSERT_TRUE(first);
  ASSERT_TRUE(eventually([&] { return process_gone(*first); }));

  auto next = client.transcribe_window("/nowhere.wav", "German");
  ASSERT_TRUE(next.ok()) << error_text(next);
  EXPECT_EQ(next->id, "2");
  EXPECT_EQ(next->text, "fake window");
  EXPECT_THAT(log(), HasSubstr("[transcribe] sidecar exited before request (status=exit code 5) "
                               "— respawning\n"));
  EXPECT_EQ(client.spawn_count(), 2u);
  // Two request records, the second with the pid of the second process: the window request was
  // read once, and by the new sidecar.
  ASSERT_EQ(records("request").size(), 2u);
  EXPECT_EQ(records("request")[1]["pid"], records("start")[1]["pid"]);
}

// Compares the exact text of the lines, so a change in the order of the keys, the escaping or the
// field names shows up here.
TEST_F(FakeSidecarTest, EveryRequestKindIsWrittenAsOneLine) {
  SidecarClient client(config());
  ASSERT_TRUE(client.ping().ok());
  // The umlauts in the path and the vocabulary must go out as plain UTF-8, not as escape
  // sequences.
  ASSERT_TRUE(client.transcribe("/a/Grüße.wav", "Auto", {"", {"Käse"}}).ok());
  ASSERT_TRUE(client.finish_text("Hallo Welt", 1.5, {}).ok());
  ASSERT_TRUE(client.transcribe_window("/a/w.wav", "German").ok());
  std::vector<std::string> lines;
  for (const auto& r : records("request")) lines.push_back(r["line"].get<std::string>());
  // The ids 1 to 4 follow the order of the calls, since they all come from one client's counter.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"({"id":"1","cmd":"ping"})",
                       R"({"id":"2","cmd":"transcribe","wav_path":"/a/Grüße.wav",)"
                       R"("language":"Auto","profile":{"language_bias":"","vocabulary":["Käse"]}})",
                       R"({"id":"3","cmd":"finish_text","profile":{"language_bias":"",)"
                       R"("vocabulary":[]},"text":"Hallo Welt","duration_s":1.5})",
                       R"({"id":"4","cmd":"transcribe_window","wav_path":"/a/w.wav",)"
                       R"("language":"German"})"}));
  EXPECT_THAT(log(), HasSubstr("[transcribe] exchange id=2 ok in "));
  // Ping is the only one of the four calls that leaves its success out of the log.
  EXPECT_THAT(log(), Not(HasSubstr("exchange id=1 ")));
}

// A sidecar that fails with Io is killed before the next caller gets the mutex, so the process
// that caller starts survives.
TEST_F(FakeSidecarTest, AFailedSidecarIsKilledBeforeAWaitingCallerGoesOn) {
  // The half second before the crash keeps the mutex with the first caller long enough for the
  // second to queue up behind it.
  plan({"sleep 0.5; crash-after 9"});
  SidecarClient client(config());
  // A Result has to hold something from the start. This text would show in a failure if a thread
  // never stored its outcome.
  Result<Response, SidecarError> first = err(SidecarError::io("not run"));
  Result<Response, SidecarError> second = err(SidecarError::io("not run"));
  std::thread a([&] { first = client.transcribe_window("/nowhere.wav", "Auto"); });
  // Once the request is on record, thread a is inside its exchange and holds the mutex, so b
  // cannot get ahead of it.
  ASSERT_TRUE(eventually([&] { return records("request").size() == 1; }));
  std::thread b([&] { second = client.ping(); });
  // 100 ms is well under the 500 ms until the crash, so b asks for the mutex while a still has it.
  std::this_thread::sleep_for(100ms);  // b now waits for the mutex
  a.join();
  b.join();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().text(), "io: sidecar closed: EOF");
  ASSERT_TRUE(second.ok()) << error_text(second);

  // A kill that came after the mutex was released could hit the process started for b. This ping
  // would then need a third one, and the count would be 3.
  auto third = client.ping();
  ASSERT_TRUE(third.ok()) << error_text(third);
  EXPECT_EQ(client.spawn_count(), 2u) << "the process started for the waiting caller lives on";
  ASSERT_EQ(records("start").size(), 2u);
  // The last answer came from the second process, so that process is still the one in use.
  EXPECT_EQ(records("answer").back()["pid"], records("start")[1]["pid"]);
}

// A sidecar that answers whether the next request was already waiting in its input when it
// answered the previous one.
constexpr char kPendingCheckScript[] = R"(import json, os, select, time
def read_line():
    line = b""
    while not line.endswith(b"\n"):
        byte = os.read(0, 1)
        if not byte:
            return None
        line += byte
    return line
while True:
    raw = read_line()
    if raw is None:
        break
    request = json.loads(raw)
    time.sleep(0.2)
    pending = bool(select.select([0], [], [], 0)[0])
    answer = {"id": request["id"], "ok": True, "text": "pending" if pending else "clear"}
    os.write(1, (json.dumps(answer) + "\n").encode())
)";

// Two threads send two requests each. The script waits 0.2 s after reading a request and then
// looks whether more input is there. A client that wrote before the previous answer had arrived
// would be told "pending". The script reads byte by byte, so it cannot swallow a following request
// into a buffer and miss it.
TEST_F(FakeSidecarTest, TwoThreadsNeverInterleaveRequests) {
  const fs::path script = sandbox_.path() / "pending_check.py";
  write_file(script, kPendingCheckScript);
  SidecarClient client(
      {testing::python_interpreter(), script, "parakeet", {.ping = 10s, .request = 10s}});
  // Each thread fills its own list, so the lists need no lock.
  std::vector<std::string> texts[2];
  std::vector<std::thread> threads;
  for (auto& out : texts) {
    threads.emplace_back([&client, &out] {
      for (int i = 0; i < 2; ++i) {
        auto r = client.transcribe_window("/w.wav", "Auto");
        // An error's text goes into the same list, so a failed exchange breaks the comparison
        // below and shows its reason.
        out.push_back(r.ok() ? r->text.value_or("") : r.error().text());
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& out : texts) EXPECT_EQ(out, (std::vector<std::string>{"clear", "clear"}));
  // The two threads share one process; the one that comes second finds it already running.
  EXPECT_EQ(client.spawn_count(), 1u);
}

TEST_F(FakeSidecarTest, SidecarGetsItsEnvironmentCommandLineAndOurFolder) {
  // Set to the opposite of what the sidecar should get, so the check below proves an override and
  // not just an inherited value.
  ScopedEnv offline("HF_HUB_OFFLINE", "0");
  ScopedEnv transformers("TRANSFORMERS_OFFLINE", std::nullopt);
  // The folder must be missing at first, or its presence at the end would prove nothing.
  ASSERT_FALSE(fs::exists(sandbox_.model_home()));
  SidecarClient client(config());
  ASSERT_TRUE(client.prewarm().ok());
  ASSERT_TRUE(client.ping().ok());

  ASSERT_EQ(records("start").size(), 1u);
  const Json start = records("start")[0];
  // Takes the expected values from the same function the client uses, so this checks that they
  // arrive in the child, not which ones are right.
  for (const auto& [name, value] : sidecar_environment("parakeet", sandbox_.model_home())) {
    EXPECT_EQ(start["env"].value(name, "(missing)"), value) << name;
  }
  EXPECT_EQ(start["env"]["HF_HUB_OFFLINE"], "1") << "the program's own value is overridden";
  // Needs PYTHONPATH to be set where the test runs. The client does not set it, so it can only
  // have come by inheritance.
  EXPECT_EQ(start["env"]["PYTHONPATH"], std::getenv("PYTHONPATH")) << "the rest is inherited";
  EXPECT_EQ(start["argv"], Json::array({testing::python_interpreter().string(), "-u",
                                        testing::fake_sidecar_script().string()}));
  // The command names no working directory, so the child starts in the test's own.
  EXPECT_EQ(start["cwd"], fs::current_path().string());
  EXPECT_TRUE(fs::is_directory(sandbox_.model_home())) << "the model folder is created";
  EXPECT_THAT(log(), HasSubstr("[transcribe] spawning sidecar #1 — engine=parakeet python=" +
                               testing::python_interpreter().string() +
                               " script=" + testing::fake_sidecar_script().string() +
                               " model_home=" + sandbox_.model_home().string() + "\n"));
}

// With downloads allowed the client leaves both offline variables alone: the one that is unset
// stays missing, and the one set to 0 stays 0. In the test before this, the same kind of 0 turned
// into 1.
TEST_F(FakeSidecarTest, AllowedDownloadsLeaveTheOfflineVariablesToTheProgramsEnvironment) {
  ScopedEnv allow("TALVERO_ALLOW_MODEL_DOWNLOAD", "1");
  ScopedEnv offline("HF_HUB_OFFLINE", std::nullopt);
  ScopedEnv transformers("TRANSFORMERS_OFFLINE", "0");
  ScopedEnv home("TALVERO_MODEL_HOME", "");
  SidecarClient client(config());
  ASSERT_TRUE(client.ping().ok());
  const Json env = records("start")[0]["env"];
  EXPECT_FALSE(env.contains("HF_HUB_OFFLINE"));
  EXPECT_EQ(env["TRANSFORMERS_OFFLINE"], "0");
  // The folder used when the variable is empty. It lies inside the sandbox, so the test does not
  // touch a real model cache.
  const fs::path cache = sandbox_.path() / "local" / "Talvero" / "models" / "hf_cache";
  EXPECT_EQ(env["TALVERO_MODEL_HOME"], cache.string()) << "an empty TALVERO_MODEL_HOME is ignored";
  EXPECT_TRUE(fs::is_directory(cache));
}

// A folder below a regular file cannot be created by any user, so the failure does not depend on
// permissions. The answered ping shows that the start went on.
TEST_F(FakeSidecarTest, AModelFolderThatCannotBeMadeIsOnlyLogged) {
  write_file(sandbox_.path() / "file", "");
  const fs::path home = sandbox_.path() / "file" / "models";
  ScopedEnv env("TALVERO_MODEL_HOME", home.string());
  SidecarClient client(config());
  ASSERT_TRUE(client.ping().ok());
  EXPECT_THAT(log(), HasSubstr("[transcribe] could not create model cache at " + home.string() +
                               ": Not a directory\n"));
}

// No process ever comes up, so each call makes its own attempt: prewarm the first, ping the
// second. Both count, which gives 2.
TEST_F(FakeSidecarTest, StartFailureIsReportedAndTriedAgainAtTheNextRequest) {
  SidecarClient client({"/nonexistent/python3", testing::fake_sidecar_script(), "parakeet", {}});
  auto warm = client.prewarm();
  ASSERT_FALSE(warm.ok());
  EXPECT_EQ(warm.error().text(), "spawn failed: No such file or directory");
  auto first = client.ping();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().text(), "spawn failed: No such file or directory");
  // The ping has id 1, because prewarm sends no request and takes no id.
  EXPECT_THAT(log(), HasSubstr("[transcribe] exchange id=1 failed in "));
  EXPECT_THAT(log(), HasSubstr(": spawn failed: No such file or directory\n"));
  EXPECT_EQ(client.spawn_count(), 2u);
  EXPECT_EQ(client.running_pid(), std::nullopt);
}

TEST_F(FakeSidecarTest, PrewarmStartsOneProcessAndTheClientKillsItWhenItGoes) {
  std::optional<int> pid;
  {
    SidecarClient client(config());
    ASSERT_TRUE(client.prewarm().ok());
    // A second call finds the process already recorded and starts nothing.
    ASSERT_TRUE(client.prewarm().ok());
    pid = client.running_pid();
    ASSERT_TRUE(pid);
    EXPECT_EQ(client.spawn_count(), 1u);
    ASSERT_TRUE(client.ping().ok());
    // The ping uses the prewarmed process and does not replace it.
    EXPECT_EQ(client.running_pid(), pid);
  }
  // No polling is needed: the destructor waits for the killed child before it returns.
  EXPECT_TRUE(process_gone(*pid));
  // The destructor kills the tree directly. The log line belongs to kills after a failed exchange.
  EXPECT_THAT(log(), Not(HasSubstr("killing sidecar")));
}

TEST_F(FakeSidecarTest, SidecarStandardErrorLandsInTheSessionLog) {
  plan({"stderr [fake] hello {id}; answer"});
  {
    // The session log takes over the standard streams, and this puts them back at the end of the
    // block. The client is declared later and so goes first, while its relay can still write to
    // the session log.
    SavedStandardStreams streams;
    ASSERT_TRUE(store::open_session_log({.redirect_standard_streams = true}));
    SidecarClient client(config());
    ASSERT_TRUE(client.ping().ok());
  }
  // Asked for before the log is closed, while there is still an open one to name.
  auto path = store::session_log_path();
  store::close_session_log();
  ASSERT_TRUE(path);
  const std::string text = read_file(*path);
  EXPECT_THAT(text, HasSubstr("\n[transcribe] spawning sidecar #1 — engine=parakeet"));
  EXPECT_THAT(text, HasSubstr("\n[fake-sidecar] started pid="));
  // The script puts the request's id in place of {id}, so the line proves that it was written
  // while request 1 was handled.
  EXPECT_THAT(text, HasSubstr("\n[fake] hello 1\n"));
}

// A sidecar that floods its standard error with one 10 MiB line and 100,000 short ones leaves
// a bounded log: the long line cut and marked, the short ones up to the window's bound, and
// every line it left out counted in the lines that say so.
TEST_F(FakeSidecarTest, AFloodOnTheSidecarsStandardErrorLeavesABoundedLog) {
  // 10485760 is 10 * 1024 * 1024, the 10 MiB of the long line, which is written before the 100000
  // short ones.
  plan({"stderr-long 10485760; stderr-flood 100000; answer"});
  {
    SavedStandardStreams streams;
    ASSERT_TRUE(store::open_session_log({.redirect_standard_streams = true}));
    SidecarClient client(config());
    ASSERT_TRUE(client.ping().ok());
  }  // the client kills the sidecar and lets the relay pass on its last lines
  auto path = store::session_log_path();
  store::close_session_log();
  ASSERT_TRUE(path);
  const std::string text = read_file(*path);
  // The limit is 1 MiB, a tenth of the long line alone, so the text cannot have been passed on
  // whole.
  EXPECT_LT(text.size(), 1u << 20);

  std::size_t noise = 0, dropped = 0, cut = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The 100 bytes on top leave room for the mark at the end of a cut line.
    EXPECT_LE(line.size(), store::kMaxLogMessageBytes + 100);
    // rfind with position 0 can match only at the start of the line, so this tests for a prefix.
    if (line.rfind("[fake] noise ", 0) == 0) ++noise;
    if (line.rfind("eeee", 0) == 0) {
      ++cut;
      // The mark must give the exact remainder: the full 10 MiB less the part that was kept.
      EXPECT_THAT(line,
                  EndsWith(" [... " + std::to_string((10u << 20) - store::kMaxLogMessageBytes) +
                           " bytes cut]"));
    }
    // The relay may report its losses in several lines, so their numbers are added up.
    static const std::regex said(R"(^\[transcribe\] dropped (\d+) lines of the sidecar's log)");
    if (std::smatch m; std::regex_search(line, m, said)) dropped += std::stoul(m[1]);
  }
  EXPECT_EQ(cut, 1u);
  EXPECT_GT(dropped, 0u);
  // A short line is either in the log or in one of the counts. With 3000 written, for example, the
  // reports must add up to 97000.
  EXPECT_EQ(noise + dropped, 100000u);
}

// The real script on the test recognizer.
class RealSidecarTest : public SidecarClientTest {
 protected:
  // Requests get 30 s here, since the real script does its full work on them.
  SidecarConfig config(std::string engine) const {
    return {testing::python_interpreter(),
            testing::real_sidecar_script(),
            std::move(engine),
            {.ping = 10s, .request = 30s}};
  }

  // Pings until the model is loaded; the last answer or error.
  static Result<Response, SidecarError> ping_until_ready(SidecarClient& client) {
    // Ends when the sidecar reports ready, when it answers with ok false, as after a failed model
    // load, or after 30 s. Failed exchanges, a ping time-out among them, are simply tried again
    // until then. The result may therefore be an error, and callers must check it.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      auto r = client.ping();
      if ((r.ok() && (reports_ready(*r) || !r->ok)) ||
          std::chrono::steady_clock::now() > deadline) {
        return r;
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  // Reads the log of the test recognizer, so it shows what the script asked of the library and not
  // what it told the client.
  std::vector<Json> calls(std::string_view call) const {
    std::vector<Json> out;
    for (auto& c : json_lines(sandbox_.asr_log())) {
      if (c["call"] == call) out.push_back(c);
    }
    return out;
  }
};

TEST_F(RealSidecarTest, ParakeetAnswersTheFourCommands) {
  // The model files must be in place before the client starts the script, which otherwise reports
  // a failed load.
  ASSERT_TRUE(sandbox_.make_model_cache());
  const fs::path wav = sandbox_.path() / "talvero-rec-test.wav";
  // The text stored with the tone is what the test recognizer gives back, so the answers below can
  // be compared word for word.
  ASSERT_TRUE(sandbox_.write_tone_wav(wav, "Hallo Welt. Das ist ein Test."));
  SidecarClient client(config("parakeet"));
  auto ready = ping_until_ready(client);
  ASSERT_TRUE(ready.ok() && reports_ready(*ready)) << error_text(ready);

  auto whole = client.transcribe(wav, "Auto", {"", {}});
  ASSERT_TRUE(whole.ok()) << error_text(whole);
  ASSERT_TRUE(whole->ok) << whole->error.value_or("");
  EXPECT_EQ(whole->text, "Hallo Welt. Das ist ein Test.");
  EXPECT_EQ(whole->skipped, std::nullopt);
  ASSERT_TRUE(whole->duration_s);
  EXPECT_GT(*whole->duration_s, 2.0);
  EXPECT_TRUE(whole->latency_ms);
  EXPECT_TRUE(whole->timings && whole->timings->is_object());

  auto window = client.transcribe_window(wav, "German");
  ASSERT_TRUE(window.ok() && window->ok) << error_text(window);
  EXPECT_EQ(window->text, "Hallo Welt. Das ist ein Test.");

  // Two effects in one call: the runs of spaces shrink to one, and "talvero" takes the spelling of
  // the vocabulary entry.
  auto finished = client.finish_text("talvero  ist   schön", 2.5, {"", {"Talvero"}});
  ASSERT_TRUE(finished.ok() && finished->ok) << error_text(finished);
  EXPECT_EQ(finished->text, "Talvero ist schön");

  // A file that cannot be read is the sidecar's answer, not a failure of the exchange, so the
  // process is not killed and the count below stays at 1.
  auto missing = client.transcribe(sandbox_.path() / "missing.wav", "Auto", {});
  ASSERT_TRUE(missing.ok()) << error_text(missing);
  EXPECT_FALSE(missing->ok);
  EXPECT_THAT(reported_error(*missing).text(),
              StartsWith("sidecar reported error: cannot read WAV file "));

  // One load serves all the commands: the model stays in memory between the requests.
  ASSERT_EQ(calls("onnx_asr.load_model").size(), 1u);
  EXPECT_EQ(calls("onnx_asr.load_model")[0]["path"],
            (sandbox_.model_home() / "onnx" / "parakeet-tdt-0.6b-v3").string());
  EXPECT_EQ(client.spawn_count(), 1u);
  EXPECT_THAT(log(), HasSubstr("[sidecar] started pid=")) << "its diagnostics reach our stderr";
}

TEST_F(RealSidecarTest, WhisperLoadsOfflineUnlessDownloadsAreAllowed) {
  ASSERT_TRUE(sandbox_.make_model_cache());
  // Without the variable the model may come only from local files; with "1" the library may also
  // look elsewhere.
  const struct {
    std::optional<std::string> allow;
    bool local_files_only;
  } cases[] = {{std::nullopt, true}, {"1", false}};
  for (const auto& c : cases) {
    // Each round must start with an empty log, or the second would find two pipeline calls where
    // one is expected.
    fs::remove(sandbox_.asr_log());
    ScopedEnv allow("TALVERO_ALLOW_MODEL_DOWNLOAD", c.allow);
    // A new client in each round means a new process, which is needed because the environment is
    // handed over at the start.
    SidecarClient client(config("whisper"));
    auto ready = ping_until_ready(client);
    ASSERT_TRUE(ready.ok() && reports_ready(*ready)) << error_text(ready);
    auto pipelines = calls("transformers.pipeline");
    ASSERT_EQ(pipelines.size(), 1u);
    EXPECT_EQ(pipelines[0]["model_kwargs"]["local_files_only"], c.local_files_only);
    EXPECT_EQ(pipelines[0]["model_kwargs"]["cache_dir"], sandbox_.model_home().string());
  }
}

TEST_F(RealSidecarTest, KilledSidecarIsStartedAgainAtTheNextRequest) {
  ASSERT_TRUE(sandbox_.make_model_cache());
  SidecarClient client(config("parakeet"));
  ASSERT_TRUE(ping_until_ready(client).ok());
  const auto pid = client.running_pid();
  ASSERT_TRUE(pid);
  // The negative pid signals the whole process group, which works because the sidecar leads a
  // group of its own. The client is not told and has to find out by itself.
  ASSERT_EQ(::kill(-*pid, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return process_gone(*pid); }));

  // The first ping finds the exit status, starts the second process and goes to it. The model then
  // loads anew, so pings go on until it is ready.
  auto ready = ping_until_ready(client);
  ASSERT_TRUE(ready.ok() && reports_ready(*ready)) << error_text(ready);
  EXPECT_EQ(client.spawn_count(), 2u);
  EXPECT_THAT(log(), HasSubstr("[transcribe] sidecar exited before request (status=signal 9 "
                               "(Killed)) — respawning\n"));
}

// No model cache is made, so the load fails. The helper stops at the first answer with ok false
// and does not use up its 30 s.
TEST_F(RealSidecarTest, MissingModelFilesMakePingsFail) {
  SidecarClient client(config("parakeet"));
  auto r = ping_until_ready(client);
  // The exchange itself works; the failed load is told inside the answer.
  ASSERT_TRUE(r.ok()) << error_text(r);
  EXPECT_FALSE(reports_ready(*r));
  EXPECT_THAT(reported_error(*r).text(),
              StartsWith("sidecar reported error: model load failed: LoadError: Parakeet model "
                         "files missing in "));
}

TEST_F(RealSidecarTest, LibraryChatterOnStandardOutputDoesNotBreakTheProtocol) {
  ASSERT_TRUE(sandbox_.make_model_cache());
  // Makes the test recognizer print to standard output, the stream that also carries the answers.
  ScopedEnv noise("TALVERO_FAKE_ASR_STDOUT_NOISE", "1");
  const fs::path wav = sandbox_.path() / "talvero-fenster-test.wav";
  ASSERT_TRUE(sandbox_.write_tone_wav(wav, "Guten Morgen."));
  SidecarClient client(config("parakeet"));
  ASSERT_TRUE(ping_until_ready(client).ok());
  auto window = client.transcribe_window(wav, "Auto");
  ASSERT_TRUE(window.ok() && window->ok) << error_text(window);
  EXPECT_EQ(window->text, "Guten Morgen.");
  // The chatter must end up in the log, which also proves that it was really printed during this
  // test.
  EXPECT_THAT(log(), HasSubstr("native chatter while recognising"));
}

}  // namespace
}  // namespace talvero::engine
