// A build without a report host contacts none: the whole test runs in a network namespace of its
// own (only its loopback) with a resolver probe as the only name server, and a first install
// through the real talvero, then "Details senden", send not one lookup to it. Needs root (it
// skips otherwise); it is its own program, since the namespaces hold for the whole process.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "support/dictation_desk.h"
#include "support/install_events.h"
#include "support/install_road.h"
#include "talvero/common/testing.h"

namespace talvero::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNoAddress = "In dieser Version ist keine Adresse für Diagnosen hinterlegt.";

// Counts the datagrams that reach 127.0.0.1:53, the only name server of the namespace.
class ResolverProbe {
 public:
  bool listen(std::string* why) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      *why = std::string("resolver probe: ") + std::strerror(errno);
      return false;
    }
    thread_ = std::thread([this] {
      char buffer[1500];
      while (::recv(fd_, buffer, sizeof buffer, 0) >= 0 && !stop_) ++queries_;
    });
    return true;
  }
  ~ResolverProbe() {
    stop_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  int queries() const { return queries_.load(); }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

// A network namespace with its loopback up, and a mount namespace in which /etc/resolv.conf names
// only 127.0.0.1.
bool enter_private_network(const std::filesystem::path& dir, std::string* why) {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    *why = std::string("unshare: ") + std::strerror(errno);
    return false;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    *why = std::string("private mounts: ") + std::strerror(errno);
    return false;
  }
  const auto conf = dir / "resolv.conf";
  testutil::write_file(conf, "nameserver 127.0.0.1\noptions attempts:1 timeout:1\n");
  if (::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
    *why = std::string("resolv.conf: ") + std::strerror(errno);
    return false;
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
            (ifr.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
  if (fd >= 0) ::close(fd);
  if (!up) *why = std::string("loopback: ") + std::strerror(errno);
  return up;
}

TEST(InstallHostsE2e, ABuildWithoutAReportHostLooksUpNoNameDuringAnInstallNorOnDetailsSenden) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for its own network namespace";
  testutil::TempDir dir;
  std::string why;
  ASSERT_TRUE(enter_private_network(dir.path(), &why)) << why;
  ResolverProbe probe;
  ASSERT_TRUE(probe.listen(&why)) << why;
  // The probe hears a lookup (any name outside /etc/hosts).
  addrinfo* found = nullptr;
  (void)::getaddrinfo("probe.talvero.invalid", "443", nullptr, &found);
  if (found) ::freeaddrinfo(found);
  ASSERT_TRUE(testutil::eventually([&] { return probe.queries() > 0; }, 10s));
  const int before = probe.queries();

  auto desk = DictationDesk::open(dir.path() / "desk", &why);
  if (!desk) GTEST_SKIP() << why;
  InstallRoad road(dir.path() / "road");
  // Every host of the road, but no report base: the build's own report host stands.
  std::vector<std::string> env;
  for (const std::string& e : road.env()) {
    if (e.rfind("TALVERO_REPORT_BASE=", 0) != 0) env.push_back(e);
  }
  ASSERT_TRUE(desk->start_talvero("", env)) << "talvero did not start serving";
  TalveroInstance& talvero = desk->talvero();
  auto events = talvero.events();
  ASSERT_EQ(talvero.invoke("package_install_start", {{"profile", "cpu"}}),
            (Json{{"ok", true}, {"value", nullptr}}));
  RunEvents run = follow_run(*events, 240s);
  ASSERT_TRUE(run.end) << desk->user().session_log();
  EXPECT_EQ((*run.end)["event"], "setup:done") << desk->user().session_log();
  // The run's report is kept on the disk all the same.
  EXPECT_TRUE(testutil::eventually(
      [&] {
        return testutil::read_file(desk->user().local_root() / "quality/latest-install.json")
                   .find("\"succeeded\"") != std::string::npos;
      },
      20s));

  EXPECT_EQ(talvero.invoke("package_install_send_details"),
            (Json{{"ok", false}, {"error", kNoAddress}}));
  EXPECT_EQ(talvero.invoke("diagnostics_send_bundle"),
            (Json{{"ok", false}, {"error", kNoAddress}}));
  EXPECT_EQ(talvero.quit(20s), 0);
  EXPECT_EQ(probe.queries(), before);
  EXPECT_TRUE(road.report_uploads().empty());
}

}  // namespace
}  // namespace talvero::e2e
