// install_staged_update at start: without a staging folder (the usual start), and with one
// 100 MB candidate, which is read, verified (BLAKE2b, Ed25519), copied into its private folder
// and handed to the (fake) spawner. Goals: 0.2 ms and 250 ms (medians).
#include <benchmark/benchmark.h>

#include <string>

#include "talvero/common/testing.h"
#include "talvero/platform/fake_process_spawner.h"
#include "talvero/setup/update/staged_update.h"
#include "testing/minisign_signer.h"

namespace talvero::setup {
namespace {

struct Fixture {
  Fixture() {
    options.ready_dir = dir / "update-bereit";
    options.marker = dir / "marker.txt";
    options.running_version = "0.1.93";
    options.key = platform::decode_minisign_public_key(signer.public_key_base64()).value();
    options.install_dir = dir / "install";
    options.copy_parent = dir / "copies";
    options.spawner = &spawner;
    options.end_process = [] {};
    fs::create_directories(options.copy_parent);
  }
  testutil::TempDir dir;
  testing::MinisignTestKey signer;
  platform::FakeProcessSpawner spawner;
  StagedUpdateOptions options;
};

void BM_NoStagingFolder(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) install_staged_update(f.options);
}
BENCHMARK(BM_NoStagingFolder)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_HundredMegabyteCandidate(benchmark::State& state) {
  Fixture f;
  const std::string package(100u << 20, 'p');
  const fs::path installer = f.options.ready_dir / "Talvero-0.1.94.exe";
  testutil::write_file(installer, package);
  testutil::write_file(signature_path(installer), f.signer.sign(package));
  for (auto _ : state) {
    install_staged_update(f.options);
    state.PauseTiming();
    if (f.spawner.records().empty()) state.SkipWithError("the candidate was not started");
    std::error_code ec;
    fs::remove(f.options.marker, ec);
    for (const auto& entry : fs::directory_iterator(f.options.copy_parent)) {
      fs::remove_all(entry.path(), ec);
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_HundredMegabyteCandidate)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace talvero::setup

BENCHMARK_MAIN();
