// A layout under a temporary <local_root>/Talvero (with a blank in its path) whose uv is the
// stand-in of tests/fixtures/uv, its call log and plan, and stand-in torch wheels.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "talvero/bootwell/testing/run_records.h"
#include "talvero/bootwell/tools/install_layout.h"
#include "talvero/common/testing.h"

namespace talvero::bootwell::testing {

inline const std::filesystem::path kFixtures = TALVERO_FIXTURES;

class ToolsTest : public ::testing::Test {
 protected:
  ToolsTest()
      : uv_log_("TALVERO_FAKE_UV_LOG", (dir_ / "uv-calls.jsonl").string()),
        uv_plan_("TALVERO_FAKE_UV_PLAN", (dir_ / "uv-plan.json").string()),
        uv_wheels_("TALVERO_FAKE_UV_WHEELS", (dir_ / "index").string()) {
    std::filesystem::path root = dir_ / "home dir" / ".local" / "share" / "Talvero";
    layout_.runtime = root / "packages" / "nvidia-gpu" / "runtime";
    layout_.model_cache = root / "models" / "hf_cache";
    layout_.downloads = root / "downloads";
    layout_.tools = root / "tools";
    layout_.uv = kFixtures / "uv" / "uv";
    layout_.uv_cache = root / "cache" / "uv";
    layout_.managed_python = root / "managed-python";
    layout_.setup_log = root / "logs" / "setup.log";
    layout_.torch_index = "http://127.0.0.1:9/whl/cu128";
  }

  void plan(const std::string& json) { testutil::write_file(dir_ / "uv-plan.json", json); }
  std::vector<Json> uv_calls() const { return json_lines(dir_ / "uv-calls.jsonl"); }
  std::string setup_log() const { return log_text(layout_.setup_log); }

  // Stand-in torch (a CUDA build) and torchaudio wheels in the index folder the stand-in uv
  // installs from.
  void torch_wheels() {
    for (const char* name : {"torch", "torchaudio"}) {
      std::string extra =
          std::string(name) == "torch"
              ? " cp311-cp311-manylinux_2_28_x86_64 0 "
                "'torch/__init__.py=from . import version' 'torch/version.py=cuda = \"12.8\"'"
              : "";
      std::string command = "/usr/bin/python3 '" + (kFixtures / "make_wheel.py").string() + "' '" +
                            (dir_ / "index").string() + "' " + name + " 2.11.0" + extra +
                            " >/dev/null";
      ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
  }

  testutil::TempDir dir_;
  testutil::ScopedEnv uv_log_, uv_plan_, uv_wheels_;
  InstallLayout layout_;
  RecordingSink sink_;
};

}  // namespace talvero::bootwell::testing
