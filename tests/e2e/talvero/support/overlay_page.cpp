/*
 * Runs a node script on a page address and hands back what it prints, as text or as parsed JSON.
 */
#include "overlay_page.h"

#include <unistd.h>

#include <filesystem>

namespace talvero::e2e {

namespace {

namespace fs = std::filesystem;

const fs::path kScripts = fs::path(TALVERO_SOURCE_TREE) / "tests/e2e/talvero";
constexpr const char* kNode = "/usr/bin/node";

}  // namespace

bool have_browser() {
  // Both programs are looked for at fixed paths, whatever PATH says.
  return ::access(kNode, X_OK) == 0 && ::access("/usr/bin/chromium", X_OK) == 0 &&
         fs::exists(fs::path(TALVERO_SOURCE_TREE) / "app/node_modules/playwright-core");
}

OverlayPage::OverlayPage(const std::string& url, const std::vector<std::string>& mode,
                         const std::string& script) {
  std::vector<std::string> argv = {kNode, (kScripts / script).string(), url};
  // The script gets the address as its first argument and the mode words after it.
  argv.insert(argv.end(), mode.begin(), mode.end());
  process_ = std::make_unique<fernhand_e2e::Process>(argv, std::vector<std::string>{});
}

std::optional<std::string> OverlayPage::next_line(std::chrono::milliseconds limit) {
  return process_->read_line(limit);
}

std::optional<Json> OverlayPage::next_json(std::chrono::milliseconds limit) {
  auto line = next_line(limit);
  if (!line) return std::nullopt;
  auto value = parse_json_strict(*line);
  // The line is used up even when it is not valid JSON, and the caller sees the same nullopt as
  // for no line.
  if (!value) return std::nullopt;
  return *value;
}

}  // namespace talvero::e2e
