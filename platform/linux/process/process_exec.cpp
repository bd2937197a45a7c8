// Preparing a command for exec, and handing the prepared command to the code that runs between
// fork and exec (process_after_fork.cpp).
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <utility>

#include "process_after_fork.h"
#include "process_internal.h"

extern char** environ;

namespace talvero::platform::detail {
namespace {

// The kernel takes these strings as C strings, so anything after a NUL byte would be silently
// lost.
bool holds_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Folders can pass the X_OK test too, so the regular file check is what keeps them out of the
// search.
bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// execvp's search, done before the fork. Empty PATH entries (the current folder) are skipped.
Result<std::string, ProcessError> find_program(const std::string& program) {
  if (program.empty()) return err(ProcessError{"empty program name", EINVAL});
  if (program.find('/') != std::string::npos) {
    // Resolved now: the child changes its working folder before it execs.
    std::error_code ec;
    auto absolute = std::filesystem::absolute(program, ec);
    return ec ? program : absolute.string();
  }
  const char* path_env = std::getenv("PATH");
  // The default list serves only an unset PATH. One that is set but empty has no folders to search
  // and ends in ENOENT.
  std::string_view dirs = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    size_t colon = dirs.find(':');
    // Without a colon, substr takes the whole rest and the loop ends after it. "/a::/b" gives
    // "/a", an empty entry that is skipped, then "/b".
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + "/" + program;
    if (is_executable_file(candidate)) return candidate;
  }
  return err(error_from_errno(ENOENT));
}

// An entry without "=" counts as all name, because substr with npos runs to the end.
std::string_view env_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Inherited entries come first, minus the removed and the added names, then the additions. A name
// in both lists is therefore set, not removed.
Result<std::vector<std::string>, ProcessError> child_environment(const Command& command) {
  for (const auto& [name, value] : command.env_add) {
    // A "=" in the name would move the split: name "A=B" with value "c" would reach the child as A
    // set to "B=c".
    if (name.empty() || name.find('=') != std::string::npos || holds_nul(name) ||
        holds_nul(value)) {
      return err(ProcessError{"invalid environment variable name or value", EINVAL});
    }
  }
  auto dropped = [&](std::string_view name) {
    for (const auto& removed : command.env_remove) {
      if (removed == name) return true;
    }
    for (const auto& added : command.env_add) {
      if (added.first == name) return true;
    }
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (!dropped(env_name(entry))) env.emplace_back(entry);
  }
  for (const auto& [name, value] : command.env_add) {
    std::string entry = name + "=" + value;
    // Inherited entries of this name are already gone, so a match is an earlier addition. The
    // later one replaces it: A=1 then A=2 leaves a single A=2.
    auto same = std::find_if(env.begin(), env.end(),
                             [&](const std::string& e) { return env_name(e) == name; });
    if (same != env.end()) {
      *same = std::move(entry);
    } else {
      env.push_back(std::move(entry));
    }
  }
  return env;
}

// The pointers lead into the strings themselves, so `storage` must be complete before the call and
// must not change after it. Moving the vector keeps them valid; a copy's strings would live
// elsewhere.
std::vector<char*> pointers_into(std::vector<std::string>& storage) {
  std::vector<char*> out;
  out.reserve(storage.size() + 1);
  for (auto& s : storage) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Valid as long as the plan; makes no allocation, so it may be called after fork.
ExecTarget target_of(const ExecPlan& plan) {
  ExecTarget target;
  target.path = plan.path.c_str();
  target.argv = plan.argv.data();
  target.envp = plan.envp.data();
  target.cwd = plan.cwd.c_str();
  target.below_normal_priority = plan.below_normal_priority;
  for (int i = 0; i < 3; ++i) target.child_fd[i] = plan.child_fd[i];
  target.report_fd = plan.report_fd;
  return target;
}

}  // namespace

ProcessError error_from_errno(int code) {
  char buf[256];
  // This is the GNU strerror_r, which may return a fixed text and leave `buf` unused, so only the
  // returned pointer counts.
  const char* text = ::strerror_r(code, buf, sizeof buf);
  return ProcessError{text, code};
}

// Names the step that failed in front of the system's text and keeps the errno as the code. Stages
// without a case here keep the plain text.
ProcessError failure_text(const ChildFailure& failure, const ExecPlan& plan) {
  ProcessError e = error_from_errno(failure.error);
  switch (failure.stage) {
    case kStageChdir:
      e.message = "working folder " + plan.cwd_text + ": " + e.message;
      break;
    case kStageStdio:
      e.message = "standard streams: " + e.message;
      break;
    case kStageFork:
      e.message = "fork: " + e.message;
      break;
    default:
      break;
  }
  return e;
}

// Does everything that can fail or allocate before the fork, so bad input is reported without
// starting a process. child_fd and report_fd keep their -1 here and are left to the caller.
Result<ExecPlan, ProcessError> prepare_exec_plan(const Command& command) {
  if (holds_nul(command.program)) return err(ProcessError{"program name holds a NUL byte", EINVAL});
  for (const auto& arg : command.args) {
    if (holds_nul(arg)) return err(ProcessError{"argument holds a NUL byte", EINVAL});
  }
  auto path = find_program(command.program);
  if (!path) return err(std::move(path).error());
  auto env = child_environment(command);
  if (!env) return err(std::move(env).error());

  ExecPlan plan;
  plan.path = std::move(path).value();
  // The program sees its name as the caller gave it in argv[0], while the exec uses the resolved
  // path.
  plan.arg_storage.push_back(command.program);
  plan.arg_storage.insert(plan.arg_storage.end(), command.args.begin(), command.args.end());
  plan.argv = pointers_into(plan.arg_storage);
  plan.env_storage = std::move(env).value();
  plan.envp = pointers_into(plan.env_storage);
  if (command.cwd) {
    plan.cwd = command.cwd->string();
    plan.cwd_text = plan.cwd;
    // An empty folder must be refused here, because an empty plan.cwd later means staying in the
    // current one.
    if (plan.cwd.empty() || holds_nul(plan.cwd)) {
      return err(ProcessError{"invalid working folder", EINVAL});
    }
  }
  plan.below_normal_priority = command.below_normal_priority;
  return plan;
}

// The target only points into `plan`, which must stay alive until the exec; building it allocates
// nothing.
void exec_in_child(const ExecPlan& plan, bool tied, pid_t parent) {
  exec_target(target_of(plan), tied, parent);
}

void run_keeper(const ExecPlan& plan, pid_t talvero) { keep_program(target_of(plan), talvero); }

}  // namespace talvero::platform::detail
