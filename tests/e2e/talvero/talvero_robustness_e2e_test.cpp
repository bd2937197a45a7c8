// The real talvero program under the faults it must hold against: a second start beside a
// stopped first one, deeply nested JSON in a file and on the bridge, its data folders seen by
// another account, slow and refused bridge connections, settings and totals files it cannot
// read as they stand, data files that are devices or FIFOs, temporary files left by killed
// writes and by killed starts, hang-up and quit signals, a large history and one of blank lines.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell_process.h"
#include "support/talvero_e2e_fixture.h"
#include "talvero/common/json.h"
#include "talvero/common/testing.h"

namespace talvero::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::Contains;
using ::testing::HasSubstr;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A plain TCP connection to the bridge, for requests no well-behaved client sends.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Reads until the peer closes or `limit` passes; whether it closed.
  bool closed_within(std::chrono::milliseconds limit, std::string* received = nullptr) {
    auto deadline = Clock::now() + limit;
    char buf[4096];
    while (Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      if (received) received->append(buf, static_cast<std::size_t>(n));
    }
    return false;
  }

 private:
  int fd_;
  bool connected_ = false;
};

std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// The threads of `pid` whose name starts with `prefix`.
int threads_named(pid_t pid, const std::string& prefix) {
  int count = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    if (testutil::read_file(task.path() / "comm").rfind(prefix, 0) == 0) ++count;
  }
  return count;
}

// The id of a process that has ended and been reaped.
pid_t ended_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// The program's private temporary folder in `tmp` and the folders of its instances in it.
fs::path private_temp_folder(const fs::path& tmp) {
  return tmp / ("talvero-" + std::to_string(::geteuid()));
}
std::vector<fs::path> instance_folders(const fs::path& tmp) {
  std::vector<fs::path> folders;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(private_temp_folder(tmp), ec)) {
    if (entry.is_directory()) folders.push_back(entry.path());
  }
  std::sort(folders.begin(), folders.end());
  return folders;
}
// Everything below `tmp` but the private folder itself, by path relative to `tmp`, sorted.
std::vector<std::string> paths_below(const fs::path& tmp) {
  std::vector<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(tmp)) {
    if (entry.path() != private_temp_folder(tmp)) {
      paths.push_back(entry.path().lexically_relative(tmp).string());
    }
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

class TalveroRobustnessE2e : public TalveroE2e {
 protected:
  std::string request(const std::string& path, const std::string& body, const std::string& token) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(file_.port) +
           "\r\nX-Talvero-Token: " + token + "\r\nContent-Type: application/json\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  // A command is answered only once the setup has run (the temporary folder claimed, the
  // signals' handlers set); the web shell may serve before.
  static bool setup_has_run(const WebShellFile& file) {
    HttpClient client(file.port);
    auto reply = client.request(
        "POST", "/__talvero/invoke", {{"X-Talvero-Token", file.token}},
        to_compact_json(
            Json{{"window", "main"}, {"cmd", "data_root_get"}, {"args", Json::object()}}));
    return reply && reply->status == 200 && reply->body.starts_with(R"({"ok":true)");
  }
  void quit(ShellProcess& talvero) {
    EXPECT_EQ(invoke("app_quit"), (Json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(talvero.wait_exit(20s), 0);
  }
};

// A stopped first instance still holds the claim: the second start must not run beside it (one
// hotkey press would paste twice), but end with a clear line once the hand-over wait is over.
TEST_F(TalveroRobustnessE2e, ASecondStartBesideAStoppedFirstEndsWithoutRunning) {
  auto first = start({"--background"});
  ASSERT_TRUE(client_);
  // Its start-up marks may reach the log just after it serves.
  for (auto until = Clock::now() + 10s; Clock::now() < until && startup_marks().size() < 9;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(::kill(first->pid(), SIGSTOP), 0);
  const fs::path second_err = dir_ / "second.err";
  ShellProcess second(TALVERO_BINARY, root(), {"--background"}, second_err);
  auto code = second.wait_exit(30s);
  ::kill(first->pid(), SIGCONT);
  EXPECT_EQ(code, 1);
  EXPECT_THAT(testutil::read_file(second_err),
              HasSubstr("[single-instance] another instance is running but did not answer; not "
                        "starting a second one"));
  EXPECT_EQ(read_web_shell_file((root() / "shell-web.json").string())->pid, first->pid());
  EXPECT_EQ(startup_marks().size(), 9u) << "the second start ran its setup";
  // The first one goes on as the only instance.
  EXPECT_EQ(invoke("data_root_get")["value"], root().string());
  quit(*first);
}

TEST_F(TalveroRobustnessE2e, DeeplyNestedJsonIsRefusedInTheSettingsAndOnTheBridge) {
  testutil::write_file(root() / "config/settings.json",
                       R"({"hotkey": "alt", "x": )" + nested_arrays(200'000) + "}");
  auto talvero = start({"--background"});
  ASSERT_TRUE(client_);
  Json loaded = invoke("settings_load");
  EXPECT_EQ(loaded["ok"], false);
  EXPECT_EQ(loaded["error"]["kind"], "Parse");
  EXPECT_THAT(loaded["error"]["message"].get<std::string>(), HasSubstr("nesting deeper"));

  // 100,000 nested arrays as the arguments of a command that ignores them.
  HttpClient raw(file_.port);
  std::string body =
      R"({"window": "main", "cmd": "data_root_get", "args": )" + nested_arrays(100'000) + "}";
  auto reply = raw.request("POST", "/__talvero/invoke", {{"X-Talvero-Token", file_.token}}, body);
  ASSERT_TRUE(reply.has_value()) << "no answer: the connection thread died";
  EXPECT_EQ(reply->status, 400);
  EXPECT_EQ(invoke("data_root_get")["value"], root().string());
  quit(*talvero);
}

// Another account of the machine must not read the user's dictations, corrections or settings.
TEST_F(TalveroRobustnessE2e, TheDataFoldersAndFilesAreTheUsersAlone) {
  const fs::path local = dir_ / "local" / "Talvero";
  fs::create_directories(root());
  fs::create_directories(local);
  ::chmod(root().c_str(), 0755);  // as an older version left it
  ::chmod(local.c_str(), 0755);
  auto talvero = start({"--background"});
  ASSERT_TRUE(client_);
  ASSERT_EQ(invoke("settings_patch", {{"patch", {{"language", "de"}}}})["ok"], true);
  ASSERT_EQ(invoke("diagnostics_log", {{"level", "info"}, {"message", "geheim"}})["ok"], true);
  quit(*talvero);

  EXPECT_EQ(mode_of(root()), 0700u);
  EXPECT_EQ(mode_of(local), 0700u);
  EXPECT_EQ(mode_of(root() / "config"), 0700u);
  EXPECT_EQ(mode_of(root() / "logs"), 0700u);
  EXPECT_EQ(mode_of(root() / "config/settings.json"), 0600u);
  std::vector<fs::path> logs;
  for (const auto& entry : fs::directory_iterator(root() / "logs")) logs.push_back(entry.path());
  ASSERT_FALSE(logs.empty());
  for (const auto& log : logs) EXPECT_EQ(mode_of(log), 0600u) << log;

  if (::geteuid() != 0) return;        // playing another account needs root
  ::chmod(dir_.path().c_str(), 0755);  // only our own modes may keep the other account out
  constexpr uid_t kNobody = 65534;
  for (const fs::path& file : {root() / "config/settings.json", logs.front()}) {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
      int fd = ::open(file.c_str(), O_RDONLY);
      ::_exit(fd < 0 && errno == EACCES ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another account read " << file;
  }
}

// Without the token nobody may keep the front end out: slow connections neither hold every
// slot nor their own for long, a refused request ends its connection, and a closed event stream
// gives its slot back at once.
TEST_F(TalveroRobustnessE2e, SlowAndRefusedConnectionsDoNotLockTheFrontEndOut) {
  auto talvero = start({"--background"});
  ASSERT_TRUE(client_);
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 200; ++i) {
    slow.push_back(std::make_unique<RawConnection>(file_.port));
    ASSERT_TRUE(slow.back()->connected());
    slow.back()->send("P");
  }
  auto asked = Clock::now();
  EXPECT_EQ(invoke("data_root_get")["value"], root().string());
  EXPECT_LT(Clock::now() - asked, 3s);

  // A request trickled byte by byte is cut off at its deadline, not renewed by each byte.
  RawConnection trickle(file_.port);
  auto began = Clock::now();
  bool closed = false;
  for (char c : request("/__talvero/invoke", "{}", file_.token)) {
    if (!trickle.send(std::string(1, c)) || (closed = trickle.closed_within(250ms))) break;
  }
  EXPECT_TRUE(closed || trickle.closed_within(2s));
  EXPECT_LT(Clock::now() - began, 9s);

  // A refused request's connection is closed right after the answer.
  RawConnection refused(file_.port);
  ASSERT_TRUE(refused.send(request("/__talvero/invoke", R"({"window":"main","cmd":"x"})", "bad")));
  std::string answer;
  EXPECT_TRUE(refused.closed_within(2s, &answer));
  EXPECT_THAT(answer, HasSubstr("403"));
  slow.clear();

  // An event stream that its peer closed frees its connection now, not at the next heartbeat.
  int before = -1;  // once the closed connections' threads have ended
  for (auto until = Clock::now() + 3s; Clock::now() < until;) {
    int now = threads_named(talvero->pid(), "talvero-web-con");
    if (now == before) break;
    before = now;
    std::this_thread::sleep_for(100ms);
  }
  {
    EventStream events(file_.port, "/__talvero/events?window=main&token=" + file_.token);
    ASSERT_EQ(events.status(), 200);
    EXPECT_EQ(threads_named(talvero->pid(), "talvero-web-con"), before + 1);
  }
  int after = before + 1;
  for (auto until = Clock::now() + 3s; Clock::now() < until && after > before;) {
    std::this_thread::sleep_for(20ms);
    after = threads_named(talvero->pid(), "talvero-web-con");
  }
  EXPECT_EQ(after, before);
  quit(*talvero);
}

TEST_F(TalveroRobustnessE2e, SettingsAndTotalsThatCannotBeReadAsTheyStandAreReported) {
  const fs::path settings = root() / "config/settings.json";
  testutil::write_file(settings, R"(["kein", "Objekt"])");
  fs::create_directories(root() / "config/gesamt-statistik.json");  // exists, cannot be read
  auto talvero = start({"--background"});
  ASSERT_TRUE(client_);

  Json patched = invoke("settings_patch", {{"patch", {{"language", "de"}}}});
  EXPECT_EQ(patched["ok"], false);
  EXPECT_EQ(patched["error"]["kind"], "Parse");
  EXPECT_EQ(testutil::read_file(settings), R"(["kein", "Objekt"])");

  testutil::write_file(settings, R"({"hotkey": 5, "language": "de", "sound_enabled": false})");
  Json loaded = invoke("settings_load");
  ASSERT_EQ(loaded["ok"], true) << loaded;
  EXPECT_EQ(loaded["value"]["language"], "de");
  EXPECT_EQ(loaded["value"]["sound_enabled"], false);
  EXPECT_TRUE(loaded["value"]["hotkey"].is_null());
  EXPECT_THAT(log_lines(), Contains(HasSubstr("[settings] value ignored, the key reads as unset: "
                                              "invalid type for \"hotkey\"")));

  Json totals = invoke("statistik_gesamt");
  EXPECT_EQ(totals["ok"], false);
  EXPECT_EQ(totals["error"]["kind"], "Io");
  quit(*talvero);
}

// What the program writes it must read again: three settings patches of 7 MiB would make a
// file that settings_load refuses, and a vocabulary of 7 MB on the bridge grows past 16 MiB in
// the pretty profile file. Those writes are refused with the readers' error, the files stay as
// they were, and small changes still work after them.
TEST_F(TalveroRobustnessE2e, WritesThatTheirReadersWouldRefuseAreRefusedAndTheFilesStay) {
  auto talvero = start({"--background"});
  ASSERT_TRUE(client_);
  const Json too_large = {{"ok", false},
                          {"error", {{"kind", "Io"}, {"message", "File too large"}}}};
  const Json done = {{"ok", true}, {"value", nullptr}};
  const std::string big(7 << 20, 'x');
  const fs::path settings = root() / "config/settings.json";
  ASSERT_EQ(invoke("settings_patch", {{"patch", {{"a", big}}}}), done);
  ASSERT_EQ(invoke("settings_patch", {{"patch", {{"b", big}}}}), done);
  const std::string before = testutil::read_file(settings);
  EXPECT_EQ(invoke("settings_patch", {{"patch", {{"c", big}}}}), too_large);
  EXPECT_EQ(testutil::read_file(settings), before);
  EXPECT_EQ(invoke("settings_patch", {{"patch", {{"language", "de"}}}}), done);
  EXPECT_EQ(invoke("settings_load")["value"]["language"], "de");

  const Json vocabulary = {
      {"version", 1}, {"user", "Ada"}, {"vocabulary", Json::array({"Grafana"})}};
  ASSERT_EQ(invoke("profile_save", {{"profile", vocabulary}}), done);
  const std::string profile = testutil::read_file(root() / "config/profile.json");
  Json huge = vocabulary;
  huge["vocabulary"] = std::vector<std::string>(1'900'000, "a");
  EXPECT_EQ(invoke("profile_save", {{"profile", huge}}), too_large);
  EXPECT_EQ(testutil::read_file(root() / "config/profile.json"), profile);
  Json loaded = invoke("profile_load");
  ASSERT_EQ(loaded["ok"], true) << loaded;
  EXPECT_EQ(loaded["value"]["vocabulary"], Json::array({"Grafana"}));
  Json more = vocabulary;
  more["vocabulary"].push_back("Kubernetes");
  EXPECT_EQ(invoke("profile_save", {{"profile", more}}), done);
  EXPECT_EQ(invoke("profile_load")["value"]["vocabulary"], Json::array({"Grafana", "Kubernetes"}));
  quit(*talvero);
}

// Data files that are no plain files (a link to a device that never ends, FIFOs that nobody
// writes) are clear errors: the start goes through, the retention thread gives up on the history
// without holding the data-file lock, every command answers, and SIGTERM still ends the program.
TEST_F(TalveroRobustnessE2e, DataFilesThatAreNoPlainFilesAreErrorsAndHoldNothingUp) {
  fs::create_directories(root() / "config");
  fs::create_directories(root() / "logs");
  fs::create_symlink("/dev/zero", root() / "config/settings.json");
  fs::create_symlink("/dev/zero", root() / "config/gesamt-statistik.json");
  for (const char* fifo : {"logs/transcripts.jsonl", "logs/corrections.jsonl",
                           "config/profile.json", "config/active-package.json"}) {
    ASSERT_EQ(::mkfifo((root() / fifo).c_str(), 0600), 0) << fifo;
  }
  auto talvero = start({"--background"});
  ASSERT_TRUE(client_);

  const Json not_regular = {{"kind", "Io"}, {"message", "not a regular file"}};
  for (const char* cmd :
       {"settings_load", "history_load", "corrections_load", "profile_load", "statistik_gesamt"}) {
    EXPECT_EQ(invoke(cmd), (Json{{"ok", false}, {"error", not_regular}})) << cmd;
  }
  EXPECT_EQ(invoke("settings_patch", {{"patch", {{"language", "de"}}}}),
            (Json{{"ok", false}, {"error", not_regular}}));
  EXPECT_EQ(invoke("data_root_get")["value"], root().string());
  EXPECT_TRUE(testutil::eventually(
      [&] {
        for (const auto& line : log_lines()) {
          if (line.ends_with("[retention] Verlauf: io: not a regular file")) return true;
        }
        return false;
      },
      20s));
  // The lock is free again: a patch that can be written is.
  fs::remove(root() / "config/settings.json");
  EXPECT_EQ(invoke("settings_patch", {{"patch", {{"language", "de"}}}}),
            (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_TRUE(fs::is_fifo(root() / "logs/transcripts.jsonl"));

  ASSERT_EQ(::kill(talvero->pid(), SIGTERM), 0);
  EXPECT_EQ(talvero->wait_exit(20s), 0);
}

TEST_F(TalveroRobustnessE2e, TemporaryFilesOfKilledWritesAreRemovedAtStart) {
  const std::string dead = std::to_string(ended_pid());
  const fs::path leftovers[] = {root() / "config" / ("settings.json." + dead + "-4.tmp"),
                                root() / ("shell-web.json." + dead + ".tmp"),
                                root() / "logs" / ("transcripts.jsonl." + dead + "-0.tmp")};
  for (const auto& f : leftovers) testutil::write_file(f, "halb geschrieben");
  // A writer that still runs (this test) keeps its file.
  const fs::path in_use =
      root() / "config" / ("profile.json." + std::to_string(::getpid()) + "-0.tmp");
  testutil::write_file(in_use, "{}");

  auto talvero = start({"--background"});
  ASSERT_TRUE(client_);
  ASSERT_EQ(invoke("data_root_get")["value"], root().string());  // setup has run by now
  for (const auto& f : leftovers) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_TRUE(fs::exists(in_use));
  EXPECT_THAT(log_lines(),
              Contains(HasSubstr("removed leftover temporary file " + leftovers[0].string())));
  quit(*talvero);
}

// A large history takes long to load; meanwhile every other command is still answered.
TEST_F(TalveroRobustnessE2e, LoadingALargeHistoryHoldsUpNoOtherCommand) {
  // Dated today, so that the retention at start leaves them all in place.
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char ts[32];
  std::strftime(ts, sizeof ts, "%Y-%m-%dT%H:%M:%SZ", &utc);
  constexpr int kEntries = 20'000;
  std::string history;
  for (int i = 0; i < kEntries; ++i) {
    history += R"({"ts":")" + std::string(ts) + R"(","text":"Diktat )" + std::to_string(i) +
               std::string(150, 'w') + R"(","lang":"de","duration_s":3.25})" + "\n";
  }
  testutil::write_file(root() / "logs/transcripts.jsonl", history);
  auto talvero = start({"--background"});
  ASSERT_TRUE(client_);

  std::atomic<bool> loaded{false};
  std::string answer;
  std::thread loading([&] {
    HttpClient other(file_.port);
    auto reply =
        other.request("POST", "/__talvero/invoke", {{"X-Talvero-Token", file_.token}},
                      to_compact_json(Json{
                          {"window", "main"}, {"cmd", "history_load"}, {"args", Json::object()}}));
    if (reply && reply->status == 200) answer = std::move(reply->body);
    loaded = true;
  });
  // The load runs on a thread for blocking work ("talvero-blocking", cut to 15 bytes by the
  // kernel), made when the load starts.
  for (auto until = Clock::now() + 20s;
       Clock::now() < until && threads_named(talvero->pid(), "talvero-blockin") == 0;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(invoke("data_root_get")["value"], root().string());
  EXPECT_EQ(invoke("settings_load")["ok"], true);
  EXPECT_FALSE(loaded) << "history_load was done before the other commands were answered";
  loading.join();
  EXPECT_TRUE(answer.starts_with(R"({"ok":true)")) << answer.substr(0, 200);
  std::size_t entries = 0;
  for (std::size_t at = 0; (at = answer.find(R"("ts":)", at)) != std::string::npos; ++at) ++entries;
  EXPECT_EQ(entries, static_cast<std::size_t>(kEntries));
  quit(*talvero);
}

// A start removes what ended starts (a crash, SIGKILL) left in the temporary folder: the
// recording and the dictated text. A second Talvero with a data folder of its own, running,
// keeps its files, and so do other programs.
TEST_F(TalveroRobustnessE2e, TemporaryFilesOfEndedStartsAreRemovedAtStart) {
  const fs::path tmp = dir_ / "tmp";
  fs::create_directories(tmp);
  testutil::ScopedEnv tmpdir("TMPDIR", tmp.string());
  ShellProcess other(TALVERO_BINARY, dir_ / "other-roaming", {"--background"});
  const auto other_file = other.wait_until_serving(120s);
  ASSERT_TRUE(other_file);
  ASSERT_TRUE(setup_has_run(*other_file));
  const auto others = instance_folders(tmp);
  ASSERT_EQ(others.size(), 1u);
  const fs::path others_recording = others[0] / "talvero-rec-Lauf01.wav";
  testutil::write_file(others_recording, "RIFF");

  auto killed = start({"--background"});
  ASSERT_TRUE(client_);
  ASSERT_TRUE(setup_has_run(file_));
  auto folders = instance_folders(tmp);
  ASSERT_EQ(folders.size(), 2u);
  const fs::path killed_folder = folders[0] == others[0] ? folders[1] : folders[0];
  testutil::write_file(killed_folder / "talvero-rec-Abc123.wav", "RIFF");
  testutil::write_file(killed_folder / "talvero-paste-Abc123.txt", "diktierter Text");
  killed.reset();  // SIGKILL, and waited for until every thread has gone
  testutil::write_file(tmp / "talvero-rec-fremd1.wav", "anderes Programm");
  testutil::write_file(private_temp_folder(tmp) / "notizen.txt", "anderes Programm");

  auto talvero = start({"--background"});
  ASSERT_TRUE(client_);
  ASSERT_TRUE(setup_has_run(file_));
  folders = instance_folders(tmp);
  ASSERT_EQ(folders.size(), 2u);
  const std::string own = (folders[0] == others[0] ? folders[1] : folders[0]).filename().string();
  const std::string root_name = private_temp_folder(tmp).filename().string();
  EXPECT_THAT(paths_below(tmp),
              ::testing::UnorderedElementsAreArray(std::vector<std::string>{
                  root_name + "/" + others[0].filename().string(),
                  root_name + "/" + others[0].filename().string() + "/talvero-rec-Lauf01.wav",
                  root_name + "/notizen.txt", root_name + "/" + own, "talvero-rec-fremd1.wav"}));
  EXPECT_THAT(log_lines(), Contains(HasSubstr("removed 2 temporary files of ended starts")));
  quit(*talvero);
  ASSERT_EQ(::kill(other.pid(), SIGTERM), 0);
  EXPECT_EQ(other.wait_exit(20s), 0);
}

// What a closed terminal or an ended session sends, and SIGQUIT, quit as the tray's quit does:
// exit code 0, its temporary folders removed.
TEST_F(TalveroRobustnessE2e, HangUpAndQuitSignalsQuitTheOrdinaryWay) {
  const fs::path tmp = dir_ / "tmp";
  fs::create_directories(tmp);
  testutil::ScopedEnv tmpdir("TMPDIR", tmp.string());
  for (const auto& [number, name] : {std::pair{SIGHUP, "SIGHUP"}, std::pair{SIGQUIT, "SIGQUIT"}}) {
    auto talvero = start({"--background"});
    ASSERT_TRUE(client_) << name;
    ASSERT_TRUE(setup_has_run(file_)) << name;  // the signals' handlers are set by then
    ASSERT_EQ(instance_folders(tmp).size(), 1u) << name;
    ASSERT_EQ(::kill(talvero->pid(), number), 0);
    EXPECT_EQ(talvero->wait_exit(20s), 0) << name;
    EXPECT_TRUE(fs::is_empty(tmp)) << name << ": " << ::testing::PrintToString(paths_below(tmp));
    EXPECT_THAT(log_lines(), Contains(HasSubstr(std::string(name) + " received, quitting")));
  }
}

// A history within its bound that is nothing but line feeds (256 MiB of them) is read without
// an entry per line feed: the retention at start goes through, the commands that rewrite the
// history are answered, and the file is left as it was.
TEST_F(TalveroRobustnessE2e, AHistoryOfBlankLinesStillGetsAnAnswer) {
  constexpr std::size_t kBytes = std::size_t{256} << 20;
  const fs::path history = root() / "logs/transcripts.jsonl";
  fs::create_directories(history.parent_path());
  {
    const std::string chunk(std::size_t{1} << 20, '\n');
    std::ofstream out(history, std::ios::binary);
    for (std::size_t written = 0; written < kBytes; written += chunk.size()) out << chunk;
    ASSERT_TRUE(out.good());
  }
  auto talvero = start({"--background"});
  ASSERT_TRUE(client_);
  EXPECT_EQ(invoke("history_delete_entry", {{"ts", "2026-01-02T03:04:05Z"}, {"text", "Hallo"}}),
            (Json{{"ok", true}, {"value", false}}));
  EXPECT_EQ(
      invoke("history_correct",
             {{"ts", "2026-01-02T03:04:05Z"}, {"original", "Hallo"}, {"corrected", "Hallo Welt"}}),
      (Json{{"ok", false}, {"error", "Der History-Eintrag wurde nicht gefunden."}}));
  EXPECT_EQ(fs::file_size(history), kBytes);
  quit(*talvero);
}

}  // namespace
}  // namespace talvero::testing
