// The progress path of an installation run: every step's update gets the overall byte estimate,
// goes to the run's Reporter and into the InstallState's last progress, and reaches the windows
// as "setup:progress" when its stage changed or 150 ms have passed since the last event.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "talvero/bootwell/progress/progress.h"
#include "talvero/bootwell/report/reporter.h"
#include "talvero/common/clock.h"
#include "talvero/platform/shell/app.h"
#include "talvero/setup/install/install_state.h"

namespace talvero::setup {

inline constexpr std::chrono::milliseconds kProgressEventInterval{150};

class SetupProgressSink : public bootwell::ProgressSink {
 public:
  // Made when the install thread begins: the first update is always sent.
  SetupProgressSink(bootwell::DownloadPlan plan, bootwell::Reporter reporter,
                    std::shared_ptr<InstallState> state, platform::shell::App app,
                    Clock& clock = system_clock());

  void emit(bootwell::ProgressUpdate update) override;

 private:
  friend void emit_setup_progress(SetupProgressSink& sink, bootwell::ProgressUpdate update);

  bootwell::DownloadPlan plan_;
  uint64_t total_;
  bootwell::Reporter reporter_;
  std::shared_ptr<InstallState> state_;
  platform::shell::App app_;
  Clock& clock_;
  std::string last_stage_;
  MonoTime last_event_;
};

void emit_setup_progress(SetupProgressSink& sink, bootwell::ProgressUpdate update);

}  // namespace talvero::setup
