// A small program that the process and single-instance tests start as a child. Modes:
//   sleep ROLE [PIDFILE]  print "ROLE PID\n" (or write PID to PIDFILE), then wait to be killed
//   tree                  start "sleep grandchild" with a plain fork, print "tree PID", wait
//   parent                through the process layer: a tied "tree" child and a breakaway
//                         "sleep breakaway" child; print "parent PID", then "ready", wait
//   dump                  write what the child got: arguments, TVT_* variables, working folder,
//                         nice value, SIGPIPE disposition, descriptors above 2, whether stdin
//                         is open (NUL-separated)
//   cat                   copy stdin to stdout
//   output N              write N bytes to stdout and N to stderr, interleaved
//   exit CODE             end with that exit code
//   instance BASE ID [UID [ARG...]]  acquire the single instance (after setuid UID unless "-",
//                         with ARG... as this start's arguments); as primary print "primary",
//                         then "got ARGS|CWD" per later start, until stdin closes; else print
//                         "handed-over" and exit 0
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "talvero/platform/process.h"
#include "talvero/platform/single_instance.h"

extern char** environ;

namespace {

using talvero::platform::Command;
using talvero::platform::Stdio;

void write_all(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void say(const std::string& line) { write_all(1, line + "\n"); }

[[noreturn]] void wait_forever() {
  for (;;) ::pause();
}

// A pidfile of "-" tells nothing: a test that needs no pid and keeps its output clean.
[[noreturn]] void sleep_mode(const std::string& role, const char* pidfile) {
  if (pidfile && std::strcmp(pidfile, "-") == 0) wait_forever();
  if (pidfile) {
    std::string tmp = std::string(pidfile) + ".tmp";
    std::ofstream(tmp) << ::getpid();
    std::rename(tmp.c_str(), pidfile);
  } else {
    say(role + " " + std::to_string(::getpid()));
  }
  wait_forever();
}

[[noreturn]] void tree_mode(const char* self) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(self, self, "sleep", "grandchild", nullptr);
    ::_exit(127);
  }
  say("tree " + std::to_string(::getpid()));
  wait_forever();
}

[[noreturn]] void parent_mode(const char* self) {
  auto& spawner = talvero::platform::system_process_spawner();
  say("parent " + std::to_string(::getpid()));
  Command tied{.program = self, .args = {"tree"}};
  Command breakaway{.program = self, .args = {"sleep", "breakaway"}, .breakaway = true};
  auto a = spawner.spawn(tied);
  auto b = spawner.spawn(breakaway);
  if (!a || !b) {
    say("spawn failed");
    std::exit(1);
  }
  say("ready");
  wait_forever();
}

int count_open_fds_above_2() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  int count = 0;
  while (auto* e = ::readdir(d)) {
    int fd = std::atoi(e->d_name);
    if (e->d_name[0] != '.' && fd > 2 && fd != ::dirfd(d)) ++count;
  }
  ::closedir(d);
  return count;
}

int dump_mode(int argc, char** argv) {
  std::string out;
  auto field = [&](char tag, const std::string& value) {
    out += tag;
    out += value;
    out += '\0';
  };
  for (int i = 2; i < argc; ++i) field('A', argv[i]);
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "TVT_", 4) == 0) field('E', *e);
  }
  char cwd[4096];
  field('C', ::getcwd(cwd, sizeof cwd) ? cwd : "?");
  field('N', std::to_string(::getpriority(PRIO_PROCESS, 0)));
  struct sigaction sa {};
  ::sigaction(SIGPIPE, nullptr, &sa);
  field('P', sa.sa_handler == SIG_IGN ? "ignored" : "default");
  field('F', std::to_string(count_open_fds_above_2()));
  field('I', ::fcntl(0, F_GETFD) >= 0 ? "stdin open" : "stdin closed");
  write_all(1, out);
  return 0;
}

int cat_mode() {
  char buf[4096];
  ssize_t n;
  while ((n = ::read(0, buf, sizeof buf)) > 0) write_all(1, std::string(buf, n));
  return 0;
}

int output_mode(size_t n) {
  const size_t chunk = 4096;
  for (size_t done = 0; done < n; done += chunk) {
    size_t len = std::min(chunk, n - done);
    write_all(1, std::string(len, 'o'));
    write_all(2, std::string(len, 'e'));
  }
  return 0;
}

int instance_mode(int argc, char** argv) {
  if (argc >= 5 && std::strcmp(argv[4], "-") != 0 &&
      ::setuid(static_cast<uid_t>(std::atoi(argv[4]))) != 0) {
    say("error: setuid");
    return 1;
  }
  talvero::platform::SingleInstanceOptions options;
  options.data_dir = argv[2];
  options.identifier = argv[3];
  talvero::platform::SecondStart mine;
  for (int i = 5; i < argc; ++i) mine.args.push_back(argv[i]);
  mine.cwd = "/";
  auto instance = talvero::platform::acquire_single_instance(options, mine,
                                                             [](talvero::platform::SecondStart s) {
                                                               std::string line = "got ";
                                                               for (const auto& a : s.args)
                                                                 line += a + " ";
                                                               say(line + "|" + s.cwd);
                                                             });
  if (!instance) {
    say("error: " + instance.error().text());
    return 1;
  }
  if (!instance->is_primary()) {
    say("handed-over");
    return 0;
  }
  say("primary");
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  auto exe = talvero::platform::current_exe_path();
  if (!exe) return 3;
  std::string self = exe->string();
  if (mode == "sleep" && argc >= 3) sleep_mode(argv[2], argc >= 4 ? argv[3] : nullptr);
  if (mode == "tree") tree_mode(self.c_str());
  if (mode == "parent") parent_mode(self.c_str());
  if (mode == "dump") return dump_mode(argc, argv);
  if (mode == "cat") return cat_mode();
  if (mode == "output" && argc >= 3) return output_mode(std::strtoul(argv[2], nullptr, 10));
  if (mode == "exit" && argc >= 3) return std::atoi(argv[2]);
  if (mode == "instance" && argc >= 4) return instance_mode(argc, argv);
  return 2;
}
