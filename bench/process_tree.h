// The benchmarks' view of a process with everything it started (a shell's web processes, the
// sidecar), found by the parent links in /proc.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "talvero/common/testing.h"

namespace talvero::bench {

// `root` first, then its descendants, parents before their children.
inline std::vector<pid_t> process_tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      pid_t pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::string stat = testutil::read_file("/proc/" + std::to_string(pid) + "/stat");
      auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      children.emplace(std::atoi(stat.c_str() + close + 4), pid);  // ") S PPID"
    }
    ::closedir(d);
  }
  std::vector<pid_t> out{root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto [a, b] = children.equal_range(out[i]);
    for (auto it = a; it != b; ++it) out.push_back(it->second);
  }
  return out;
}

// CPU time (user and system) of one process in clock ticks; 0 when it is gone.
inline long long cpu_ticks(pid_t pid) {
  std::string stat = testutil::read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // After ") " come state, ppid, ... ; utime and stime are the 12th and 13th fields from there.
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i) {
    if (i == 12) utime = std::atoll(field.c_str());
    if (i == 13) stime = std::atoll(field.c_str());
  }
  return utime + stime;
}

// The share of one core that `root` and everything it started use over `span`: the CPU time
// its tree spent meanwhile (a process started meanwhile counts whole) over the wall time.
inline double tree_cpu_share(pid_t root, std::chrono::milliseconds span) {
  std::map<pid_t, long long> before;
  for (pid_t pid : process_tree(root)) before[pid] = cpu_ticks(pid);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(span);
  long long spent = 0;
  for (pid_t pid : process_tree(root)) {
    auto was = before.find(pid);
    spent += cpu_ticks(pid) - (was == before.end() ? 0 : was->second);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return spent / static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds;
}

// Proportional set size of one process in KiB; 0 when it is gone.
inline long pss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Pss:", 0) == 0) return std::atol(line.c_str() + 4);
  }
  return 0;
}

// A process's name as the kernel keeps it; empty when it is gone.
inline std::string process_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// The PSS of `root` and everything it started, in MiB; `each` gets every process's name and
// MiB, `root` first.
inline double tree_pss_mib(pid_t root, std::string* each = nullptr) {
  long kib = 0;
  for (pid_t pid : process_tree(root)) {
    long one = pss_kib(pid);
    kib += one;
    if (each) {
      *each += (each->empty() ? "" : " + ") + process_name(pid) + " " + std::to_string(one / 1024);
    }
  }
  return kib / 1024.0;
}

}  // namespace talvero::bench
