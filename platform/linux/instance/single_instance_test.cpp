/*
 * Checks that one data folder has a single primary instance and that later starts pass their
 * arguments and working folder to it. The base fixture points the options at a temporary data
 * root, and its helper claims the primary role and feeds received starts into a channel that a
 * test can wait on. The process fixture adds a helper program, so that killed and stopped
 * instances, differing environments and another user can be tried across real processes. The wire
 * test at the end needs no socket and feeds byte strings straight to the message decoder.
 */
#include "talvero/platform/single_instance.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <thread>

#include "single_instance_wire.h"
#include "talvero/common/channel.h"
#include "talvero/common/testing.h"
#include "talvero/platform/process.h"

namespace talvero::platform {
namespace {

using namespace std::literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kHelper = TALVERO_PROCESS_TEST_HELPER;

// Uses lstat, so a symbolic link is judged itself and not its target. The mask drops the file type
// bits, which lets a socket and a plain file both compare equal to 0600.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

sockaddr_un unix_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, because the copy below takes size() + 1 bytes: the terminating NUL must fit as
  // well.
  EXPECT_LT(path.string().size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.string().size() + 1);
  return addr;
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  // Each call builds the same identifier and data root, so a test may change one field of its copy
  // and still meet the claim made with another. The data root is not created here.
  SingleInstanceOptions options() const {
    SingleInstanceOptions o;
    o.identifier = "de.talvero.test";
    o.data_dir = dir_ / "data root";
    o.handover_timeout = 1s;
    return o;
  }

  // A primary whose callback feeds a channel.
  SingleInstance primary(Receiver<SecondStart>*& out) {
    auto [tx, rx] = make_channel<SecondStart>();
    // A second call would replace the receiver and leave the pointer from the first call dangling,
    // so a test makes one primary this way.
    received_.emplace(std::move(rx));
    out = &*received_;
    auto claim = acquire_single_instance(options(), SecondStart{{"first"}, "/"},
                                         [tx](SecondStart s) { tx.send(std::move(s)); });
    // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a function
    // that returns one. The conditional reads error() only when there is an error.
    EXPECT_TRUE(claim.ok()) << (claim.ok() ? "" : claim.error().text());
    EXPECT_TRUE(claim.ok() && claim->is_primary());
    return std::move(claim).value();
  }

  testutil::TempDir dir_;
  // The fixture outlives the SingleInstance held in a test body, so the receiver is still there
  // for whatever the callback sends.
  std::optional<Receiver<SecondStart>> received_;
};

TEST_F(SingleInstanceTest, SecondStartHandsOverArgumentsAndWorkingFolderByteForByte) {
  Receiver<SecondStart>* received;
  auto first = primary(received);
  // Covers what a text-based format would damage: an empty argument, quotes and blanks, UTF-8, and
  // a 0xff byte that is not valid UTF-8. The empty argument travels as a zero length with no bytes
  // after it.
  SecondStart second{
      {"/usr/bin/talvero", "--background", "", "mit Leerzeichen \"q\" ü ✓", "\xff raw"},
      "/tmp/ordner mit ü"};
  auto claim = acquire_single_instance(options(), second, nullptr);
  ASSERT_TRUE(claim.ok()) << claim.error().text();
  EXPECT_FALSE(claim->is_primary());
  // The bounded wait turns a lost hand-over into a failure after 5 s instead of a test that hangs.
  auto got = received->recv_timeout(5s);
  ASSERT_EQ(got.status, RecvStatus::kValue);
  EXPECT_EQ(got.value->args, second.args);
  EXPECT_EQ(got.value->cwd, second.cwd);
}

TEST_F(SingleInstanceTest, FolderAndSocketAreOnlyForThisUser) {
  auto folder = options().data_dir / "de.talvero.test.instance";
  // The folder exists before the claim, so the test covers tightening an existing folder and not
  // just creating one with the right mode.
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::all);  // 0777: narrowed below
  Receiver<SecondStart>* received;
  auto first = primary(received);
  EXPECT_EQ(first.folder(), folder);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "socket"), 0600u);
  // mode_of masks out the file type, so a separate lstat is needed to tell a socket from a plain
  // file.
  struct stat st {};
  ASSERT_EQ(::lstat((folder / "socket").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(mode_of(folder / "lock"), 0600u);
}

TEST_F(SingleInstanceTest, TheClaimLivesInTheDataFolderWhateverTheRuntimeDir) {
  testutil::TempDir runtime;
  testutil::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
  auto claim = acquire_single_instance(options(), {}, nullptr);
  ASSERT_TRUE(claim.ok()) << claim.error().text();
  EXPECT_EQ(claim->folder(), options().data_dir / "de.talvero.test.instance");
  EXPECT_TRUE(std::filesystem::exists(claim->folder() / "socket"));
  // An empty runtime folder shows that neither the lock nor the socket was placed there.
  EXPECT_TRUE(std::filesystem::is_empty(runtime.path()));
}

TEST_F(SingleInstanceTest, ReleaseLetsTheNextStartBecomePrimary) {
  Receiver<SecondStart>* received;
  auto first = primary(received);
  first.release();
  first.release();  // idempotent
  // The released object still knows its folder, while the socket file in it must be gone.
  EXPECT_FALSE(std::filesystem::exists(first.folder() / "socket"));
  auto next = acquire_single_instance(options(), {}, nullptr);
  ASSERT_TRUE(next.ok()) << next.error().text();
  EXPECT_TRUE(next->is_primary());
}

TEST_F(SingleInstanceTest, ARestartedInstanceWaitsForThePredecessorsRelease) {
  Receiver<SecondStart>* received;
  auto first = primary(received);
  std::thread releaser([&] {
    // The 200 ms delay makes the restart find the claim still held, and is far below the 5 s it is
    // allowed to wait.
    std::this_thread::sleep_for(200ms);
    first.release();
  });
  auto opts = options();
  opts.wait_for_release = 5s;
  auto restarted = acquire_single_instance(opts, SecondStart{{"--show-main"}, "/"}, nullptr);
  // Joined before the first ASSERT: a failing one returns from the test, and destroying a joinable
  // thread would terminate the program.
  releaser.join();
  ASSERT_TRUE(restarted.ok()) << restarted.error().text();
  EXPECT_TRUE(restarted->is_primary());
  EXPECT_EQ(received->try_recv().status, RecvStatus::kTimeout) << "it handed over instead";
}

TEST_F(SingleInstanceTest, WaitingForReleaseEndsInAHandOverWhenThePredecessorStays) {
  Receiver<SecondStart>* received;
  auto first = primary(received);
  auto opts = options();
  // Nobody releases here, so the 100 ms run out and the start must fall back to handing over.
  opts.wait_for_release = 100ms;
  auto second = acquire_single_instance(opts, SecondStart{{"x"}, "/"}, nullptr);
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_FALSE(second->is_primary());
  EXPECT_EQ(received->recv_timeout(5s).status, RecvStatus::kValue);
}

// A process of the same user that connects and sends a byte now and then must not hold the
// listener past the hand-over's own deadline.
TEST_F(SingleInstanceTest, ATricklingConnectionDoesNotKeepTheNextStartOut) {
  Receiver<SecondStart>* received;
  auto first = primary(received);
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = unix_address(first.folder() / "socket");
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    // The message has 21 bytes: 4 of magic, 4 of count, 4 + 4 for "slow" and 4 + 1 for "/". At 100
    // ms a byte it needs about 2 s, longer than the 1 s hand-over timeout the primary was given.
    std::string message = detail::encode_handover(SecondStart{{"slow"}, "/"});
    for (char c : message) {
      // MSG_NOSIGNAL turns a connection closed by the primary into a failed send, which ends the
      // loop. Without it SIGPIPE would kill the test program.
      if (stop || ::send(s, &c, 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(100ms);
    }
  });
  // Gives the slow connection a head start, so the primary is already busy with it when the next
  // start arrives.
  std::this_thread::sleep_for(100ms);
  auto opts = options();
  // Longer than the primary's 1 s, so this start can still be served after the slow connection has
  // been dropped.
  opts.handover_timeout = 4s;
  auto second = acquire_single_instance(opts, SecondStart{{"quick"}, "/"}, nullptr);
  stop = true;
  trickle.join();
  ::close(s);
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_FALSE(second->is_primary());
  auto got = received->recv_timeout(5s);
  ASSERT_EQ(got.status, RecvStatus::kValue);
  // Had the primary read the slow message to its end, "slow" would have come out of the channel
  // first.
  EXPECT_THAT(got.value->args, ElementsAre("quick"));
}

TEST_F(SingleInstanceTest, ReleaseFromTheCallbackDoesNotDeadlock) {
  // Declared empty because the callback needs something to refer to before the claim exists. It is
  // filled before the start below triggers the callback.
  std::optional<SingleInstance> first;
  auto [tx, rx] = make_channel<int>();
  auto claim = acquire_single_instance(options(), {}, [&, tx](SecondStart) {
    // A release that waited for the running callback to return would wait for itself here.
    first->release();
    tx.send(1);
  });
  ASSERT_TRUE(claim.ok());
  first.emplace(std::move(claim).value());
  ASSERT_TRUE(acquire_single_instance(options(), {}, nullptr).ok());
  // The value is sent after release() has returned, so once it arrives the claim is free for the
  // next start.
  EXPECT_EQ(rx.recv_timeout(5s).status, RecvStatus::kValue);
  auto next = acquire_single_instance(options(), {}, nullptr);
  ASSERT_TRUE(next.ok());
  EXPECT_TRUE(next->is_primary());
}

TEST_F(SingleInstanceTest, InvalidIdentifiersAreRefused) {
  // The identifier becomes part of a folder name, so an empty one, path separators and parent
  // references must not get through.
  for (std::string id : {"", "..", "../escape", "a/b", "mit blank"}) {
    auto opts = options();
    opts.identifier = id;
    auto claim = acquire_single_instance(opts, {}, nullptr);
    ASSERT_FALSE(claim.ok()) << id;
    EXPECT_THAT(claim.error().text(), HasSubstr("invalid instance identifier")) << id;
  }
}

TEST_F(SingleInstanceTest, LeftoverSocketWithoutALockHolderIsTakenOver) {
  auto folder = options().data_dir / "de.talvero.test.instance";
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = unix_address(folder / "socket");
  // bind creates the socket file and close does not remove it, which leaves what a crashed
  // instance would. No lock file is made, so nothing holds the claim.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);  // the file stays, nobody listens
  Receiver<SecondStart>* received;
  auto first = primary(received);
  // Being primary is not enough: a hand-over has to arrive, which shows that a live socket
  // replaced the dead file.
  ASSERT_TRUE(acquire_single_instance(options(), SecondStart{{"b"}, "/"}, nullptr).ok());
  EXPECT_EQ(received->recv_timeout(5s).status, RecvStatus::kValue);
}

// Cross-process: the helper program in "instance" mode.
class SingleInstanceProcessTest : public SingleInstanceTest {
 protected:
  // Without XDG_RUNTIME_DIR, or with the given one.
  Command instance(std::vector<std::string> extra,
                   std::optional<std::filesystem::path> runtime_dir = std::nullopt) {
    Command c;
    c.program = kHelper;
    // The first extra argument is "-" or a uid for the helper to switch to. Those after it are the
    // arguments that the helper's start carries.
    c.args = {"instance", options().data_dir.string(), options().identifier};
    c.args.insert(c.args.end(), extra.begin(), extra.end());
    // Keeps the value of the session running the tests from leaking into the helper.
    c.env_remove = {"XDG_RUNTIME_DIR"};
    if (runtime_dir) c.env_add = {{"XDG_RUNTIME_DIR", runtime_dir->string()}};
    // The tests end a helper by closing this pipe and then waiting for it.
    c.std_in = Stdio::kPipe;
    c.std_out = Stdio::kPipe;
    return c;
  }

  // Reads one line from the child's stdout (5 s at most).
  static std::string line(ChildProcess& child) {
    std::string out;
    char c;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{child.stdout_fd(), POLLIN, 0};
      // Polls in 50 ms slices so that the deadline is checked again. A timeout and an interrupted
      // poll both just retry.
      if (::poll(&p, 1, 50) <= 0) continue;
      // Reads single bytes so that nothing of the following line is taken from the pipe and lost.
      // At end of file the text so far is returned, without a newline.
      if (::read(child.stdout_fd(), &c, 1) != 1 || c == '\n') break;
      out += c;
    }
    return out;
  }
};

TEST_F(SingleInstanceProcessTest, SecondProcessHandsOverAndExitsZero) {
  auto first = system_process_spawner().spawn(instance({"-"}));
  ASSERT_TRUE(first.ok());
  // Waiting for this line ensures that the claim is held before the second process starts.
  ASSERT_EQ(line(**first), "primary");
  auto second = system_process_spawner().spawn(instance({"-", "--background", "zwei wörter"}));
  ASSERT_TRUE(second.ok());
  auto out = wait_with_output(**second);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->std_out, "handed-over\n");
  EXPECT_EQ(out->status.code, 0);
  // The helper prints each argument followed by a blank, then a bar and the working folder. The
  // leading "-" is not among them.
  EXPECT_EQ(line(**first), "got --background zwei wörter |/");
  (*first)->take_stdin().reset();
  EXPECT_TRUE((*first)->wait().ok());
}

// Two starts on one data root meet there even when their environments differ (a session's
// runtime folder, none at all): the second hands over instead of running beside the first.
TEST_F(SingleInstanceProcessTest, StartsWithDifferentRuntimeDirsOnOneDataRootMeet) {
  testutil::TempDir session_a, session_b;
  struct Case {
    const char* name;
    std::optional<std::filesystem::path> second_runtime_dir;
  } cases[] = {{"other runtime dir", session_b.path()}, {"no runtime dir", std::nullopt}};
  auto first = system_process_spawner().spawn(instance({"-"}, session_a.path()));
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(line(**first), "primary");
  for (const Case& c : cases) {
    // The case name doubles as the handed-over argument, so the line read from the first process
    // shows which start reached it.
    auto second = system_process_spawner().spawn(instance({"-", c.name}, c.second_runtime_dir));
    ASSERT_TRUE(second.ok());
    auto out = wait_with_output(**second);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->std_out, "handed-over\n") << c.name;
    EXPECT_EQ(out->status.code, 0) << c.name;
    EXPECT_EQ(line(**first), std::string("got ") + c.name + " |/");
  }
  (*first)->take_stdin().reset();
  EXPECT_TRUE((*first)->wait().ok());
}

TEST_F(SingleInstanceProcessTest, ClaimOfAKilledInstanceIsTakenOver) {
  auto dead = system_process_spawner().spawn(instance({"-"}));
  ASSERT_TRUE(dead.ok());
  ASSERT_EQ(line(**dead), "primary");
  ASSERT_TRUE((*dead)->kill_tree().ok());
  // The kernel drops a flock once its last descriptor closes, so after the wait the dead process
  // no longer holds its lock, though its files remain.
  ASSERT_TRUE((*dead)->wait().ok());
  auto folder = options().data_dir / "de.talvero.test.instance";
  EXPECT_TRUE(std::filesystem::exists(folder / "socket")) << "the dead instance left its socket";
  Receiver<SecondStart>* received;
  auto next = primary(received);
  EXPECT_TRUE(next.is_primary());
}

// A stopped (or hung) primary still holds the claim: the next start must not become a second
// instance beside it, and says so.
TEST_F(SingleInstanceProcessTest, AStoppedPrimaryIsNotJoinedByASecondInstance) {
  auto first = system_process_spawner().spawn(instance({"-"}));
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(line(**first), "primary");
  // The child's whole group: the helper runs below the process layer's own first process.
  const pid_t group = ::getpgid(static_cast<pid_t>((*first)->pid()));
  // A stopped process keeps its descriptors and so its lock. The kernel may still complete
  // connections to its listening socket, but nobody answers them.
  ASSERT_EQ(::killpg(group, SIGSTOP), 0);
  auto second = acquire_single_instance(options(), SecondStart{{"x"}, "/"}, nullptr);
  ::killpg(group, SIGCONT);
  // Checked only after SIGCONT, since a failing ASSERT returns and would leave the group stopped.
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().claim_held);
  EXPECT_THAT(second.error().text(), HasSubstr("no running instance answered"));
  // Running again, it is still the primary and takes the next start.
  auto third = acquire_single_instance(options(), SecondStart{{"y"}, "/"}, nullptr);
  ASSERT_TRUE(third.ok()) << third.error().text();
  EXPECT_FALSE(third->is_primary());
  // This being the next line shows that the abandoned start "x" was not delivered late.
  EXPECT_EQ(line(**first), "got y |/");
  (*first)->take_stdin().reset();
  EXPECT_TRUE((*first)->wait().ok());
}

// Run as root, the test can play another user: the helper becomes "nobody" and serves the
// instance; root, though it may connect to anything, is refused in both directions.
TEST_F(SingleInstanceProcessTest, AnotherUsersInstanceIsNeitherObeyedNorFed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  constexpr uid_t kNobody = 65534;
  ::chmod(dir_.path().c_str(), 0755);
  std::filesystem::create_directories(options().data_dir);
  // The helper creates its instance folder as nobody, so the data root made by root has to belong
  // to that user.
  ASSERT_EQ(::chown(options().data_dir.c_str(), kNobody, kNobody), 0);
  auto other = system_process_spawner().spawn(instance({std::to_string(kNobody)}));
  ASSERT_TRUE(other.ok());
  ASSERT_EQ(line(**other), "primary");
  auto other_folder = options().data_dir / "de.talvero.test.instance";

  // A second start as root does not use the other user's folder ...
  auto refused = acquire_single_instance(options(), SecondStart{{"intruder"}, "/"}, nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().text(), HasSubstr("belongs to uid 65534"));

  // ... nor hands its arguments to the other user's socket when it turns up in its own folder
  // (a hard link of the socket, while this folder's lock is held).
  auto mine = options();
  // A data root of its own, made by root, gets past the folder's ownership check, so that the
  // refusal has to come from who serves the socket.
  mine.data_dir = dir_ / "root data";
  auto my_folder = mine.data_dir / "de.talvero.test.instance";
  std::filesystem::create_directories(my_folder);
  ::chmod(my_folder.c_str(), 0700);
  int lock = ::open((my_folder / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // A flock belongs to the open file description, so it also blocks another open of the file
  // within this process. The start below therefore finds the claim held and turns to the socket.
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  // Both names lead to the same socket, so connecting through this folder reaches the other user's
  // listener.
  ASSERT_EQ(::link((other_folder / "socket").c_str(), (my_folder / "socket").c_str()), 0);
  auto fed = acquire_single_instance(mine, SecondStart{{"intruder"}, "/"}, nullptr);
  ::close(lock);
  ASSERT_FALSE(fed.ok());
  EXPECT_THAT(fed.error().text(), HasSubstr("served by uid 65534"));

  // And a well-formed hand-over sent by root is dropped without an acknowledgement.
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = unix_address(other_folder / "socket");
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string message = detail::encode_handover(SecondStart{{"intruder"}, "/"});
  // The instance may drop the connection before the message is even sent.
  (void)::send(s, message.data(), message.size(), MSG_NOSIGNAL);
  char ack = 0;
  // recv gives 0 for a closed connection and -1 for a reset one. A result of 1 would be an
  // acknowledgement.
  EXPECT_LE(::recv(s, &ack, 1, 0), 0) << "the other user's instance acknowledged root";
  ::close(s);

  // Its own user's second start is served.
  auto same_user = system_process_spawner().spawn(instance({std::to_string(kNobody), "legit"}));
  ASSERT_TRUE(same_user.ok());
  auto out = wait_with_output(**same_user);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->std_out, "handed-over\n");
  EXPECT_EQ(line(**other), "got legit |/") << "the intruder's arguments were taken";
  (*other)->take_stdin().reset();
  EXPECT_TRUE((*other)->wait().ok());
}

TEST(SingleInstanceWireTest, MalformedAndOversizedMessagesAreRefused) {
  auto decode = [](const std::string& bytes) {
    size_t at = 0;
    return detail::decode_handover([&](void* buf, size_t len) {
      // Fails without consuming anything when too few bytes are left. The position never passes
      // the end, so the subtraction cannot wrap.
      if (bytes.size() - at < len) return false;
      std::memcpy(buf, bytes.data() + at, len);
      at += len;
      return true;
    });
  };
  std::string good = detail::encode_handover(SecondStart{{"a", ""}, "/x"});
  auto back = decode(good);
  ASSERT_TRUE(back);
  EXPECT_THAT(back->args, ElementsAre("a", ""));
  EXPECT_EQ(back->cwd, "/x");

  std::string wrong_magic = good;
  wrong_magic[0] = 'X';
  // On a little-endian machine the count reads as 2147483647, above the limit of 4096, and is
  // refused before the argument list is resized.
  std::string huge_count = "TVSI\xff\xff\xff\x7f";
  // The s suffix keeps the NUL bytes; a plain literal would end after 5 of the 12 bytes. One
  // argument is announced, whose length of 2147483647 exceeds the 8 MiB budget.
  std::string huge_length = "TVSI\x01\x00\x00\x00\xff\xff\xff\x7f"s;
  for (const std::string& bad :
       {good.substr(0, good.size() - 1), wrong_magic, huge_count, huge_length, std::string()}) {
    EXPECT_FALSE(decode(bad));
  }
}

}  // namespace
}  // namespace talvero::platform
