/*
 * Starts a helper program, and in places /bin/sh, through the system spawner and checks from
 * outside what the child received, how it ended and which processes died with it. A test builds a
 * Command, passes it to start, and then learns about the child from its stdout, from /proc or from
 * its exit status. Long-lived helpers print role lines that read_roles collects while they run;
 * the dump mode prints tagged fields that dump splits once the child has ended. The tests share
 * this process's one spawner and its job, so a keeper started ahead in one test can serve the
 * next.
 */
#include "talvero/platform/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "talvero/common/testing.h"

namespace talvero::platform {
namespace {

using namespace std::literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testutil::eventually;
using testutil::process_gone;

const std::string kHelper = TALVERO_PROCESS_TEST_HELPER;

ProcessSpawner& spawner() { return system_process_spawner(); }

// The first argument picks what the helper does, such as "exit", "sleep" or "dump". Streams are
// left at the Command's defaults, so a test that wants to read or write one must set it to kPipe
// before the start.
Command helper(std::vector<std::string> args) {
  Command c;
  c.program = kHelper;
  c.args = std::move(args);
  return c;
}

// Reports a failed start with EXPECT, since ASSERT cannot be used in a function that returns a
// value, and then returns null. Callers therefore need ASSERT_TRUE(child) before they touch the
// result.
std::unique_ptr<ChildProcess> start(const Command& command) {
  auto child = spawner().spawn(command);
  EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error().text());
  return child.ok() ? std::move(child).value() : nullptr;
}

// Reads "ROLE PID" lines from a pipe until every wanted role was seen (or 10 s passed).
std::map<std::string, pid_t> read_roles(int fd, const std::vector<std::string>& wanted) {
  // On timeout or an early end of the pipe the map comes back incomplete, without a failure of its
  // own, so callers check its size. If a role is printed twice, the later pid wins.
  std::map<std::string, pid_t> roles;
  std::string buffer;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  auto complete = [&] {
    for (const auto& w : wanted) {
      if (!roles.count(w)) return false;
    }
    return true;
  };
  while (!complete() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Short polls let the deadline be checked again while the pipe is silent; a poll that fails is
    // simply tried again too.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    // A read may end in the middle of a line, so the rest stays in the buffer: "tree 12" followed
    // by "3\n" gives tree 123, not 12.
    buffer.append(buf, n);
    size_t nl;
    while ((nl = buffer.find('\n')) != std::string::npos) {
      std::istringstream line(buffer.substr(0, nl));
      buffer.erase(0, nl + 1);
      std::string role;
      // Stays 0 when a line has no number after its role.
      pid_t pid = 0;
      line >> role >> pid;
      roles[role] = pid;
    }
  }
  return roles;
}

TEST(ProcessJobTest, ChildrenDieWhenTheParentIsKilledWhileABreakawayChildLivesOn) {
  Command parent = helper({"parent"});
  parent.std_out = Stdio::kPipe;
  parent.breakaway = true;  // so its pid is the helper's own, which we kill below
  auto child = start(parent);
  ASSERT_TRUE(child);
  auto roles = read_roles(child->stdout_fd(), {"parent", "tree", "grandchild", "breakaway"});
  // Lines that arrive in the same read as the last wanted role are stored too. This one is not
  // wanted, and left in the map it would upset the count of four below.
  roles.erase("ready");
  struct Cleanup {  // whatever the outcome, nothing of this test stays behind
    ChildProcess& parent;
    const std::map<std::string, pid_t>& roles;
    ~Cleanup() {
      (void)parent.kill_tree();
      // A pid of 0 would make kill hit the test's own process group.
      for (const auto& [role, pid] : roles) {
        if (pid > 0) ::kill(pid, SIGKILL);
      }
    }
  } cleanup{*child, roles};
  // Checked before the lookups by name below: operator[] would add a missing role with pid 0, and
  // the later kill would then go to the wrong target.
  ASSERT_EQ(roles.size(), 4u);
  for (const auto& [role, pid] : roles) ASSERT_FALSE(process_gone(pid)) << role;
  pid_t breakaway = roles["breakaway"];

  // Only this one process gets the signal, not its group, so the deaths expected below must come
  // from the tie between parent and child.
  ASSERT_EQ(::kill(roles["parent"], SIGKILL), 0);
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->signal, SIGKILL);

  EXPECT_TRUE(eventually([&] { return process_gone(roles["tree"]); })) << "the tied child lives on";
  EXPECT_TRUE(eventually([&] { return process_gone(roles["grandchild"]); }))
      << "the tied child's own child lives on";
  // Looked at after the tied processes are gone, so the breakaway child has had at least as long
  // to die as they had.
  EXPECT_FALSE(process_gone(breakaway)) << "the breakaway child died with its parent";
  EXPECT_EQ(::getsid(breakaway), breakaway) << "a breakaway child leads its own session";
}

TEST(ProcessJobTest, KillTreeReachesTheGrandchild) {
  Command tree = helper({"tree"});
  tree.std_out = Stdio::kPipe;
  auto child = start(tree);
  ASSERT_TRUE(child);
  auto roles = read_roles(child->stdout_fd(), {"tree", "grandchild"});
  ASSERT_EQ(roles.size(), 2u);
  EXPECT_EQ(::getpgid(roles["tree"]), child->pid()) << "the child runs in the group of its pid";

  ASSERT_TRUE(child->kill_tree().ok());
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_EQ(status->text(), "signal 9 (Killed)");
  EXPECT_TRUE(
      eventually([&] { return process_gone(roles["tree"]) && process_gone(roles["grandchild"]); }));
  // Once a child is reaped its pid may be given to another process, so a late kill must succeed
  // without sending anything.
  EXPECT_TRUE(child->kill_tree().ok()) << "killing a reaped child is a no-op";
}

// Without this check a job that failed to start would go unnoticed by plain starts: start_once
// then falls back to an untied fork and still returns a child.
TEST(ProcessJobTest, JobIsActive) { EXPECT_TRUE(activate_process_job().ok()); }

// The keeper is the small keeper program, not a copy of this one: starting it copies none of
// our address space. The program it started is its child.
TEST(ProcessJobTest, TheKeeperIsTheKeeperProgramAndTheProgramItsChild) {
  // The word after "sleep" comes back as the role in the helper's line on stdout, which is how the
  // test gets the program's pid. child->pid() is the keeper's.
  Command sleeper = helper({"sleep", "program"});
  sleeper.std_out = Stdio::kPipe;
  auto child = start(sleeper);
  ASSERT_TRUE(child);
  auto roles = read_roles(child->stdout_fd(), {"program"});
  ASSERT_EQ(roles.size(), 1u);
  std::error_code ec;
  const auto keeper_exe =
      std::filesystem::read_symlink("/proc/" + std::to_string(child->pid()) + "/exe", ec);
  EXPECT_THAT(keeper_exe.string(), HasSubstr("talvero-keeper"));
  std::ifstream stat("/proc/" + std::to_string(roles["program"]) + "/stat");
  std::string skip;
  pid_t ppid = 0;
  // The parent's pid is the fourth field: "812 (helper) S 790" skips three words and leaves 790.
  stat >> skip >> skip >> skip >> ppid;
  EXPECT_EQ(ppid, child->pid());
  EXPECT_EQ(::getpgid(roles["program"]), child->pid());
  ASSERT_TRUE(child->kill_tree().ok());
  EXPECT_EQ(child->wait()->signal, SIGKILL);
}

// The live children of `parent` that run the keeper program.
std::vector<pid_t> keepers_of(pid_t parent) {
  // Processes may end while /proc is being walked. A stat file that cannot be read leaves ppid at
  // 0, which matches no real parent, and an exe link that cannot be read gives an empty path, so
  // such entries drop out without an error.
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string skip, state;
    pid_t ppid = 0;
    // pid (comm) state ppid: a comm without blanks, as the keeper's and the helper's are.
    stat >> skip >> skip >> state >> ppid;
    // State Z is a process that has ended but is not reaped yet; it can no longer serve a start.
    if (ppid != parent || state == "Z") continue;
    std::error_code link_ec;
    if (std::filesystem::read_symlink(entry.path() / "exe", link_ec)
            .string()
            .find("talvero-keeper") != std::string::npos) {
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

// The next keeper is started ahead; one that was killed before its use (the whole keeper, or
// only the process waiting in it for the program) is replaced, and the start still runs its
// program. The kill is not waited for, so some starts find the spare dying as they hand it over.
TEST(ProcessJobTest, AKeeperKilledBeforeItsUseIsReplaced) {
  // Covers both repairs in the spawner: start_on_spare replaces a spare that cannot take the plan,
  // and spawn makes the whole start again when the request was sent but never taken. Ten rounds
  // per case give the kill a chance to land at different moments.
  struct Case {
    const char* what;
    bool only_the_waiting_process;
  };
  for (const Case& c : {Case{"the keeper", false}, Case{"its waiting process", true}}) {
    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE(std::string(c.what) + ", round " + std::to_string(round));
      // Makes sure the spawner thread is running and has used up a spare. It makes the next one
      // only after it has answered this start, which is why the search below has to poll.
      auto first = start(helper({"exit", "0"}));
      ASSERT_TRUE(first);
      ASSERT_TRUE(first->wait().ok());
      std::vector<pid_t> doomed;
      ASSERT_TRUE(eventually([&] {
        // Each poll starts afresh, so pids from an earlier look are not signalled. In the second
        // case the list stays empty until the spare has forked its waiting process, and the
        // polling goes on.
        doomed.clear();
        for (pid_t spare : keepers_of(::getpid())) {
          // The minus sign addresses the keeper's whole process group.
          if (!c.only_the_waiting_process) doomed.push_back(-spare);
          // The waiting process still runs the keeper program because it has not yet executed
          // anything else, so the same search finds it, one level down.
          for (pid_t waiting : keepers_of(spare)) doomed.push_back(waiting);
        }
        return !doomed.empty();
      })) << "no keeper waits for the next start";
      for (pid_t target : doomed) ::kill(target, SIGKILL);

      // A code other than 0 proves that the requested program itself ran and that its code came
      // through.
      auto next = start(helper({"exit", "7"}));
      ASSERT_TRUE(next);
      auto status = next->wait();
      ASSERT_TRUE(status.ok());
      EXPECT_EQ(status->code, 7) << status->text();
    }
  }
}

// A keeper waiting for its start, and the process it forked for the program, die with the
// program that made them, like the children it started.
TEST(ProcessJobTest, AWaitingKeeperDiesWithItsParent) {
  Command parent = helper({"parent"});
  parent.std_out = Stdio::kPipe;
  parent.breakaway = true;
  auto child = start(parent);
  ASSERT_TRUE(child);
  auto roles = read_roles(child->stdout_fd(), {"parent", "tree", "grandchild", "breakaway"});
  roles.erase("ready");
  ASSERT_EQ(roles.size(), 4u);
  std::vector<pid_t> keepers;
  ASSERT_TRUE(eventually([&] {
    keepers = keepers_of(roles["parent"]);
    return keepers.size() == 2;  // the tied child's and the next one
  }));
  // The spare's own child is the process that waits to run the next program.
  std::vector<pid_t> doomed = keepers;
  // The tied child's keeper has the helper as its child, which keepers_of leaves out, so only the
  // spare adds a process here: two keepers and one waiting process make the three expected below.
  for (pid_t keeper : keepers) {
    for (pid_t waiting : keepers_of(keeper)) doomed.push_back(waiting);
  }
  EXPECT_EQ(doomed.size(), 3u);
  ASSERT_EQ(::kill(roles["parent"], SIGKILL), 0);
  EXPECT_EQ(child->wait()->signal, SIGKILL);
  for (pid_t p : doomed) {
    EXPECT_TRUE(eventually([&] { return process_gone(p); })) << p << " lives on";
  }
  ::kill(roles["breakaway"], SIGKILL);
}

TEST(ProcessWaitTest, TryWaitAndWaitForSeeARunningChildThenItsEnd) {
  auto child = start(helper({"sleep", "x", "-"}));
  ASSERT_TRUE(child);
  auto now = child->try_wait();
  ASSERT_TRUE(now.ok());
  // The outer result says whether the query worked, the inner optional whether the child has
  // ended; a running child is a success with no value.
  EXPECT_FALSE(now->has_value());
  auto later = child->wait_for(50ms);
  ASSERT_TRUE(later.ok());
  EXPECT_FALSE(later->has_value());

  // kill from another thread while this one blocks in wait_for
  std::thread killer([&] {
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(child->kill_tree().ok());
  });
  auto ended = child->wait_for(10s);
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole program.
  killer.join();
  ASSERT_TRUE(ended.ok());
  ASSERT_TRUE(ended->has_value());
  EXPECT_EQ((*ended)->signal, SIGKILL);
  // The child has been reaped by now and the system no longer knows its status, so the answer has
  // to come from what the object kept.
  auto again = child->try_wait();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *ended);
}

TEST(ProcessWaitTest, ADroppedChildIsReapedOnceItEnds) {
  pid_t pid;
  {
    auto child = start(helper({"sleep", "x", "-"}));
    ASSERT_TRUE(child);
    pid = child->pid();
  }  // dropped while it runs: it lives on
  EXPECT_FALSE(process_gone(pid));
  // Aimed at the group, because the pid is the keeper's and the program runs in the keeper's
  // group. Nobody waits for the child here; the spawner thread looks at its list of unreaped pids
  // about every 200 ms.
  ASSERT_EQ(::kill(-pid, SIGKILL), 0);
  // Not even a zombie stays behind.
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }));
}

TEST(ProcessWaitTest, ExitCodeIsTheProgramsOwn) {
  // The smallest and the largest code an exit status can carry, and one between.
  for (int code : {0, 3, 255}) {
    auto child = start(helper({"exit", std::to_string(code)}));
    ASSERT_TRUE(child);
    auto status = child->wait();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->code, code);
    EXPECT_EQ(status->success(), code == 0);
    EXPECT_EQ(status->text(), "exit code " + std::to_string(code));
  }
}

Command piped_cat() {
  Command cat = helper({"cat"});
  cat.std_in = Stdio::kPipe;
  cat.std_out = Stdio::kPipe;
  return cat;
}

TEST(ProcessPipeTest, CatEchoesStdinAndStdoutEndsWithEof) {
  auto child = start(piped_cat());
  ASSERT_TRUE(child);
  // The s suffix keeps the NUL and what follows it, 14 bytes in all; as a plain C string the data
  // would end after "zwei".
  std::string data = "eins\nzwei\0drei"s;
  ASSERT_EQ(::write(child->stdin_fd(), data.data(), data.size()), ssize_t(data.size()));
  // Taking the descriptor out and closing it gives the cat its EOF. Waiting for the end before
  // reading the output works only because these few bytes fit into the pipe's buffer.
  child->take_stdin().reset();
  auto ended = child->wait_for(10s);
  ASSERT_TRUE(ended.ok() && ended->has_value()) << "the cat never saw EOF on its stdin";
  auto output = wait_with_output(*child);
  ASSERT_TRUE(output.ok());
  EXPECT_EQ(output->std_out, data);
  EXPECT_TRUE(output->status.success());
}

TEST(ProcessPipeTest, APipeReachesEofWhileAChildStartedLaterStillRuns) {
  auto echo = start(piped_cat());
  ASSERT_TRUE(echo);
  // Started while the cat's stdin pipe is open in talvero: it must not hold that pipe.
  auto sleeper = start(helper({"sleep", "x", "-"}));
  ASSERT_TRUE(sleeper);
  // If the sleeper had inherited a copy of this write end, closing ours would not bring EOF and
  // the cat would wait as long as the sleeper runs.
  echo->take_stdin().reset();
  auto status = echo->wait_for(5s);
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status->has_value()) << "the cat never saw EOF on its stdin";
  EXPECT_TRUE(sleeper->kill_tree().ok());
  EXPECT_TRUE(sleeper->wait().ok());
}

TEST(ProcessPipeTest, WaitWithOutputDrainsBothStreamsSideBySide) {
  // A reader that emptied stdout first and stderr afterwards would hang: the child would block on
  // the full stderr pipe and never close stdout.
  const size_t n = 1 << 20;  // far beyond a pipe's buffer, on both streams at once
  Command output = helper({"output", std::to_string(n)});
  output.std_out = Stdio::kPipe;
  output.std_err = Stdio::kPipe;
  auto child = start(output);
  ASSERT_TRUE(child);
  auto result = wait_with_output(*child);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->std_out, std::string(n, 'o'));
  EXPECT_EQ(result->std_err, std::string(n, 'e'));
}

TEST(ProcessPipeTest, NullStreamReadsNothingAndSwallowsOutput) {
  Command output = helper({"output", "10"});
  output.std_in = Stdio::kNull;
  output.std_out = Stdio::kNull;
  output.std_err = Stdio::kPipe;
  auto child = start(output);
  ASSERT_TRUE(child);
  // A null stream has only a child's end, so there is no descriptor on our side to hand out.
  EXPECT_EQ(child->stdout_fd(), -1);
  auto result = wait_with_output(*child);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->std_out, "");
  EXPECT_EQ(result->std_err, std::string(10, 'e'));
}

Command piped_sh(std::string script) {
  Command c{.program = "/bin/sh", .args = {"-c", std::move(script)}};
  c.std_in = Stdio::kNull;
  c.std_out = Stdio::kPipe;
  c.std_err = Stdio::kPipe;
  return c;
}

// atoi stops at the newline, so "4711\n" gives 4711. Empty output gives 0, which callers rule out
// before they use the pid.
int first_line_pid(const std::string& text) { return std::atoi(text.c_str()); }

TEST(ProcessPipeTest, WaitWithOutputEndsWhatTheChildLeftInItsGroup) {
  auto child = start(piped_sh("sleep 30 & echo $!; echo gone >&2; exit 3"));
  ASSERT_TRUE(child);
  auto began = std::chrono::steady_clock::now();
  // The background sleep inherits both pipes and keeps them open after the shell has exited. With
  // a grace of 30 s, an end within 10 s shows that the rest of the group was killed and not merely
  // waited out.
  auto result = wait_with_output(*child, {.pipe_grace = 30s});
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  EXPECT_EQ(result->status, (ExitStatus{3, std::nullopt}));
  EXPECT_EQ(result->std_err, "gone\n");
  EXPECT_FALSE(result->timed_out);
  int sleeper = first_line_pid(result->std_out);
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(eventually([&] { return process_gone(sleeper); }));
}

TEST(ProcessPipeTest, WaitWithOutputStopsReadingAfterTheGraceWhenAnEscapeeHoldsThePipes) {
  // setsid takes the sleeper out of the child's group, so a kill of the group cannot reach it. The
  // script waits until field 6 of its stat line, the session, equals its own pid; otherwise the
  // shell could exit while the sleeper is still in the group.
  auto child = start(piped_sh(
      // Ends only once the sleeper leads its own session.
      "setsid sleep 30 & while [ \"$(cut -d' ' -f6 /proc/$!/stat)\" != $! ]; do sleep 0.01; done;"
      " echo $!; exit 0"));
  ASSERT_TRUE(child);
  auto began = std::chrono::steady_clock::now();
  auto result = wait_with_output(*child, {.pipe_grace = 200ms});
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(result.ok()) << result.error().text();
  int escapee = first_line_pid(result->std_out);
  // Nothing else ends the escapee before its 30 s are over.
  if (escapee > 0) ::kill(escapee, SIGKILL);
  EXPECT_TRUE(result->status.success());
  // The lower bound shows that the grace was really granted, the upper one that reading did not go
  // on until the sleeper ended.
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 10s);
}

TEST(ProcessPipeTest, WaitWithOutputKillsTheTreeAtItsTimeLimit) {
  auto child = start(piped_sh("echo started; sleep 30"));
  ASSERT_TRUE(child);
  auto began = std::chrono::steady_clock::now();
  auto result = wait_with_output(*child, {.time_limit = 300ms});
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  EXPECT_TRUE(result->timed_out);
  EXPECT_EQ(result->status.signal, SIGKILL);
  // What the child wrote before the limit is kept, although the run was cut off.
  EXPECT_EQ(result->std_out, "started\n");
}

TEST(ProcessPipeTest, ReadPipeToStringKeepsValidTextOnly) {
  struct Case {
    std::string bytes;
    bool ok;
    std::string kept;
  };
  // Text is appended to what the string already holds, and the returned count covers only the new
  // bytes: 10 for the first case. The byte FF never occurs in UTF-8, so the last case adds nothing
  // at all, not even the valid "kaputt " before it.
  const Case cases[] = {{"paste: ok\n", true, "vorher paste: ok\n"},
                        {"", true, "vorher "},
                        {"kaputt \xFF", false, "vorher "}};
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ASSERT_EQ(::write(fds[1], c.bytes.data(), c.bytes.size()),
              static_cast<ssize_t>(c.bytes.size()));
    ::close(fds[1]);
    std::string out = "vorher ";
    auto read = read_pipe_to_string(fds[0], out);
    ::close(fds[0]);
    EXPECT_EQ(read.ok(), c.ok);
    if (read.ok()) {
      EXPECT_EQ(*read, c.bytes.size());
    }
    EXPECT_EQ(out, c.kept);
  }
}

// The helper's dump: tag letter + value, NUL-separated.
std::multimap<char, std::string> dump(const Command& command) {
  Command c = command;
  c.std_out = Stdio::kPipe;
  auto child = start(c);
  if (!child) return {};
  auto out = wait_with_output(*child);
  EXPECT_TRUE(out.ok() && out->status.success());
  std::multimap<char, std::string> fields;
  // Owns the bytes that the view below walks over, so it has to outlive the loop.
  std::string text = out.ok() ? out->std_out : "";
  std::string_view rest = text;
  // "Aok" and its NUL give end = 3, tag A and value "ok"; an empty argument is the tag and the NUL
  // alone and gives "". The loop counts on a NUL after every field, the last one included.
  while (!rest.empty()) {
    size_t end = rest.find('\0');
    fields.emplace(rest[0], std::string(rest.substr(1, end - 1)));
    rest.remove_prefix(end + 1);
  }
  return fields;
}

// Entries with the same tag keep the order in which they were inserted, so arguments can be
// compared as a sequence.
std::vector<std::string> values(const std::multimap<char, std::string>& fields, char tag) {
  std::vector<std::string> out;
  auto [from, to] = fields.equal_range(tag);
  for (auto it = from; it != to; ++it) out.push_back(it->second);
  return out;
}

TEST(ProcessDumpTest, ArgumentsAndEnvironmentArriveByteForByte) {
  testutil::ScopedEnv kept("TVT_KEPT", "bleibt");
  testutil::ScopedEnv removed("TVT_GONE", "weg");
  testutil::ScopedEnv replaced("TVT_REPLACED", "alt");
  const std::vector<std::string> args = {
      "mit Leerzeichen",       "\"quoted\" 'single'", "",
      "Grüße ✓ 日本",          "back\\slash\\\\",     "line\nfeed",
      "$HOME; rm -rf * `x` |", "\xff\xfe not utf-8"};
  Command c = helper({"dump"});
  c.args.insert(c.args.end(), args.begin(), args.end());
  c.env_remove = {"TVT_GONE"};
  // An added variable wins over an inherited one of the same name, the later of two additions wins
  // over the earlier, and an empty value still leaves the variable set.
  c.env_add = {{"TVT_ADDED", "größer = 1 ✓"},
               {"TVT_REPLACED", "neu"},
               {"TVT_TWICE", "1"},
               {"TVT_TWICE", "2"},
               {"TVT_EMPTY", ""}};
  auto fields = dump(c);
  EXPECT_EQ(values(fields, 'A'), args);
  auto env = values(fields, 'E');
  // The order of the environment is not part of what is tested.
  std::sort(env.begin(), env.end());
  EXPECT_THAT(env, ElementsAre("TVT_ADDED=größer = 1 ✓", "TVT_EMPTY=", "TVT_KEPT=bleibt",
                               "TVT_REPLACED=neu", "TVT_TWICE=2"));
}

// Arguments near the system's limit for one argument, eight of them.
TEST(ProcessDumpTest, LongArgumentsArriveWhole) {
  std::vector<std::string> args;
  // The letters a to h give eight arguments of 100000 bytes, each below Linux's usual limit of
  // 131072 for one argument. Different letters show if one is cut or mixed with another.
  for (char c = 'a'; c < 'i'; ++c) args.push_back(std::string(100000, c));
  Command c = helper({"dump"});
  c.args.insert(c.args.end(), args.begin(), args.end());
  EXPECT_EQ(values(dump(c), 'A'), args);
}

// A stream the child inherits is talvero's as it is at the start, also when talvero has
// redirected it since an earlier start (as the session log does with stderr); a stream that
// talvero has closed is closed in the child too.
TEST(ProcessDumpTest, InheritedStreamsAreTalverosOwnAtTheStart) {
  // After this start a spare keeper is made, normally while stderr is still the old one. The later
  // start must therefore pass on the current streams and not those the spare was born with.
  auto earlier = start(helper({"exit", "0"}));
  ASSERT_TRUE(earlier);
  ASSERT_TRUE(earlier->wait().ok());
  testutil::TempDir dir;
  const auto file = dir / "stderr";
  // A copy numbered 3 or higher stays clear of the standard streams, and close-on-exec keeps it
  // out of the children.
  const int saved = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  const int redirected = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(saved, 0);
  ASSERT_GE(redirected, 0);
  ::dup2(redirected, 2);
  ::close(redirected);
  Command output = helper({"output", "5"});
  output.std_out = Stdio::kNull;
  auto child = start(output);
  // Only noted here and asserted after stderr is restored, so that a failure message does not land
  // in the file.
  const bool ended = child && child->wait().ok();
  ::dup2(saved, 2);
  ::close(saved);
  ASSERT_TRUE(ended);
  EXPECT_EQ(testutil::read_file(file), "eeeee");

  // With stdin closed, number 0 is free and a descriptor that the start opens for itself can
  // receive it. The child must still find its stdin closed, and open again once ours is restored.
  const int stdin_saved = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(stdin_saved, 0);
  ::close(0);
  auto fields = dump(helper({"dump"}));
  ::dup2(stdin_saved, 0);
  ::close(stdin_saved);
  EXPECT_THAT(values(fields, 'I'), ElementsAre("stdin closed"));
  EXPECT_THAT(values(dump(helper({"dump"})), 'I'), ElementsAre("stdin open"));
}

TEST(ProcessDumpTest, WorkingFolderIsTalverosUnlessSet) {
  testutil::TempDir dir;
  auto folder = dir / "mit Leerzeichen ü";
  std::filesystem::create_directories(folder);
  Command c = helper({"dump"});
  EXPECT_THAT(values(dump(c), 'C'), ElementsAre(std::filesystem::current_path().string()));
  c.cwd = folder;
  EXPECT_THAT(values(dump(c), 'C'), ElementsAre(folder.string()));
}

TEST(ProcessDumpTest, BelowNormalPriorityIsNiceTen) {
  // The expected value is the larger of our own niceness and 10, as an ordinary process cannot
  // lower its niceness: from 0 the child gets 10, from 15 it stays at 15.
  int own = ::getpriority(PRIO_PROCESS, 0);
  Command c = helper({"dump"});
  EXPECT_THAT(values(dump(c), 'N'), ElementsAre(std::to_string(own)));
  c.below_normal_priority = true;
  EXPECT_THAT(values(dump(c), 'N'), ElementsAre(std::to_string(std::max(own, 10))));
  // A breakaway child is forked directly and not through a keeper, so the priority has to be set
  // on that path as well.
  c.breakaway = true;
  EXPECT_THAT(values(dump(c), 'N'), ElementsAre(std::to_string(std::max(own, 10))));
}

TEST(ProcessDumpTest, ChildGetsDefaultSigpipeAndNoDescriptorOfTalveros) {
  // An ignored signal stays ignored across exec, so the child has to put SIGPIPE back to its
  // default. The setting here is not undone and holds for the tests that run after this one in the
  // same process.
  ignore_sigpipe();
  // A descriptor opened without O_CLOEXEC, as some library might.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  for (bool breakaway : {false, true}) {
    Command c = helper({"dump"});
    c.breakaway = breakaway;
    auto fields = dump(c);
    EXPECT_THAT(values(fields, 'P'), ElementsAre("default")) << breakaway;
    EXPECT_THAT(values(fields, 'F'), ElementsAre("0")) << breakaway;
  }
  ::close(leaky);
}

TEST(ProcessSpawnTest, BareNameIsFoundInPath) {
  testutil::TempDir dir;
  std::filesystem::create_symlink(kHelper, dir / "tvt-helper");
  // The search has to get past a folder that does not exist and an empty entry before it reaches
  // the one with the link.
  testutil::ScopedEnv path("PATH", "/nonexistent::" + dir.path().string());
  Command c;
  c.program = "tvt-helper";
  c.args = {"dump", "ok"};
  EXPECT_THAT(values(dump(c), 'A'), ElementsAre("ok"));
}

TEST(ProcessSpawnTest, FailuresCarryTheSystemsText) {
  testutil::TempDir dir;
  testutil::write_file(dir / "not-executable", "#!/bin/sh\n");
  struct Case {
    const char* name;
    Command command;
    std::string text;
  } cases[] = {
      {"missing program", Command{.program = (dir / "missing").string()},
       "No such file or directory"},
      {"not in PATH", Command{.program = "tvt-surely-not-installed"}, "No such file or directory"},
      {"not executable", Command{.program = (dir / "not-executable").string()},
       "Permission denied"},
      {"missing working folder", Command{.program = kHelper, .cwd = dir / "nowhere"},
       "working folder " + (dir / "nowhere").string() + ": No such file or directory"},
      {"NUL in an argument", Command{.program = kHelper, .args = {"a\0b"s}},
       "argument holds a NUL byte"},
      {"= in a variable name", Command{.program = kHelper, .env_add = {{"A=B", "1"}}},
       "invalid environment variable name or value"},
  };
  for (const auto& c : cases) {
    for (bool breakaway : {false, true}) {
      // A copy, so that the breakaway flag does not change the case. Both ways of starting must
      // give the same text, whether the error was found before the fork or came back through the
      // failure pipe.
      Command command = c.command;
      command.breakaway = breakaway;
      auto child = spawner().spawn(command);
      ASSERT_FALSE(child.ok()) << c.name;
      EXPECT_EQ(child.error().text(), c.text) << c.name;
    }
  }
}

TEST(ProcessDetachedTest, DetachedProgramIsNoChildOfOursAndLeadsItsSession) {
  testutil::TempDir dir;
  auto pidfile = dir / "pid";
  // The helper writes its pid into the file named by its third argument; spawn_detached returns
  // only a status, so the test has no other way to learn it.
  ASSERT_TRUE(spawner().spawn_detached(helper({"sleep", "x", pidfile.string()})).ok());
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pidfile); }));
  pid_t pid = std::stoi(testutil::read_file(pidfile));
  EXPECT_FALSE(process_gone(pid));
  EXPECT_EQ(::getsid(pid), pid);
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string skip, state;
  pid_t ppid = 0;
  stat >> skip >> skip >> state >> ppid;
  // The middle process has ended and been reaped, so the program has been passed on to another
  // parent.
  EXPECT_NE(ppid, ::getpid());
  ::kill(-pid, SIGKILL);
}

TEST(ProcessDetachedTest, FailuresAndPipesAreReported) {
  auto missing = spawner().spawn_detached(Command{.program = "/nonexistent/program"});
  ASSERT_FALSE(missing.ok());
  // The failed exec happens two forks down, yet its error still reaches the caller through the
  // failure pipe.
  EXPECT_EQ(missing.error().text(), "No such file or directory");
  auto piped = spawner().spawn_detached(Command{.program = kHelper, .std_out = Stdio::kPipe});
  ASSERT_FALSE(piped.ok());
  EXPECT_THAT(piped.error().text(), HasSubstr("pipes"));
}

TEST(ProcessSelfTest, CurrentExePathIsThisProgram) {
  auto path = current_exe_path();
  ASSERT_TRUE(path.ok());
  EXPECT_TRUE(path->is_absolute());
  EXPECT_EQ(path->filename(), "platform_process_tests");
  // Compares the files themselves and not the spelling of the paths, so it holds even if the path
  // is written differently.
  EXPECT_TRUE(std::filesystem::equivalent(*path, "/proc/self/exe"));
}

}  // namespace
}  // namespace talvero::platform
