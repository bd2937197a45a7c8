// A page of a running talvero in headless Chromium, through a page script (overlay_page.cjs by
// default, main_page.cjs for the main window): one run of the script per use, its result lines
// read as they come.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "talvero/common/json.h"
#include "x_session.h"

namespace talvero::e2e {

// Whether node, Chromium and playwright-core are there.
bool have_browser();

class OverlayPage {
 public:
  // Opens `url` in the script's `mode` with its further arguments (see the script). `script` is
  // a file name in tests/e2e/talvero.
  OverlayPage(const std::string& url, const std::vector<std::string>& mode,
              const std::string& script = "overlay_page.cjs");

  // The next line the script prints: a text, or a JSON value read from it.
  std::optional<std::string> next_line(std::chrono::milliseconds limit);
  std::optional<Json> next_json(std::chrono::milliseconds limit);

 private:
  std::unique_ptr<fernhand_e2e::Process> process_;
};

}  // namespace talvero::e2e
