#include "talvero/platform/user_identity.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace talvero::platform {

namespace {

std::string first_set(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return {};
}

}  // namespace

std::string user_name() {
  // USER can be missing under a service manager or in a stripped environment; the password
  // entry still names the user.
  std::string name = first_set({"USERNAME", "USER", "LOGNAME"});
  if (!name.empty()) return name;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_name) {
    return found->pw_name;
  }
  return {};
}

std::string computer_name() {
  std::string name = first_set({"COMPUTERNAME"});
  if (!name.empty()) return name;
  char host[256] = {0};
  if (::gethostname(host, sizeof host - 1) != 0) return {};
  return host;
}

}  // namespace talvero::platform
