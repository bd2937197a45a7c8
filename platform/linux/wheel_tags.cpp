/*
 * Decides whether a wheel with a given platform tag can run on this system. The tag is turned into
 * the glibc version it needs, which is then compared with the version in use. runs_wheel_platform
 * looks up the running version and leaves the decision to glibc_runs_wheel_platform, whose answer
 * depends on its arguments alone.
 */
#include "talvero/platform/wheel_tags.h"

#include <gnu/libc-version.h>

#include <charconv>
#include <string>
#include <utility>

namespace talvero::platform {

namespace {

bool parse_number(std::string_view s, int& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // from_chars stops at the first character that is no digit, so the check of the end refuses
  // "28x".
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

// Reads only the first two parts of the version. If they can't be read, {0, 0} lies below what
// manylinux1 needs.
std::pair<int, int> running_glibc() {
  std::string_view v = gnu_get_libc_version();
  std::size_t dot = v.find('.');
  int major = 0;
  int minor = 0;
  if (dot == std::string_view::npos || !parse_number(v.substr(0, dot), major)) return {0, 0};
  std::string_view rest = v.substr(dot + 1);
  rest = rest.substr(0, rest.find('.'));
  if (!parse_number(rest, minor)) return {0, 0};
  return {major, minor};
}

}  // namespace

bool glibc_runs_wheel_platform(std::string_view tag, int major, int minor) {
  constexpr std::string_view kArch = "_x86_64";
  if (tag == "linux_x86_64") return true;
  if (tag.size() <= kArch.size() || tag.substr(tag.size() - kArch.size()) != kArch) return false;
  std::string_view policy = tag.substr(0, tag.size() - kArch.size());
  std::pair<int, int> needs;
  if (policy == "manylinux1") {
    needs = {2, 5};
  } else if (policy == "manylinux2010") {
    needs = {2, 12};
  } else if (policy == "manylinux2014") {
    needs = {2, 17};
  } else if (policy.substr(0, 10) == "manylinux_") {
    std::string_view version = policy.substr(10);
    std::size_t sep = version.find('_');
    if (sep == std::string_view::npos || !parse_number(version.substr(0, sep), needs.first) ||
        !parse_number(version.substr(sep + 1), needs.second)) {
      return false;
    }
  } else {
    return false;
  }
  // Pairs compare the major number first: on 2.36, {2, 28} fits and {3, 0} does not.
  return needs <= std::pair<int, int>(major, minor);
}

bool runs_wheel_platform(std::string_view tag) {
  auto [major, minor] = running_glibc();
  return glibc_runs_wheel_platform(tag, major, minor);
}

}  // namespace talvero::platform
