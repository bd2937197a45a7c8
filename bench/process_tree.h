// The benchmarks' view of a process with everything it started (a shell's web processes, the
// sidecar), found by the parent links in /proc.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdlib>
#include <map>
#include <string>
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

}  // namespace talvero::bench
