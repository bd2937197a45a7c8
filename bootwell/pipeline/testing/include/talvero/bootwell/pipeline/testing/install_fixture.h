// The loopback stand-ins of every host an installation talks to, in one object for tests and
// benchmarks of the pipeline and of the program around it:
//  - the uv release: /astral-sh/uv/releases/download/<v>/uv-x86_64-unknown-linux-gnu.tar.gz and
//    its published .sha256, built from the stand-in uv (tests/fixtures/uv);
//  - the package index (PEP 503) /simple/<name>/ with stand-in wheels of every pin (files under
//    /files/), and the torch index /whl/cu128/<name>/ with CUDA builds of torch and torchaudio
//    (files beside the pages, /whl/cu128/<file>);
//  - the model hub: /api/models/<repo>[/revision/main] and /<repo>/resolve/main/<file> (through
//    a 302 to /cdn/...), with ETag and X-Repo-Commit.
// The files come from tests/fixtures/install/make_install_fixture.py, run once into the work
// folder. `environment()` is what the program reads to find the hosts, and what the stand-in
// uv and hub libraries read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "talvero/bootwell/pipeline/install_package.h"
#include "talvero/common/json.h"
#include "testing/loopback_server.h"

namespace talvero::bootwell::testing {

struct InstallFixtureOptions {
  uint64_t model_bytes = 17 * 1024 * 1024;  // each of the two big model files
  uint64_t uv_pad_bytes = 0;                // an extra file of this size in the uv archive
};

class InstallFixture {
 public:
  // `fixtures` is tests/fixtures; `work` a private folder that receives the built files.
  InstallFixture(std::filesystem::path fixtures, std::filesystem::path work,
                 InstallFixtureOptions options = {});
  ~InstallFixture();
  InstallFixture(const InstallFixture&) = delete;
  InstallFixture& operator=(const InstallFixture&) = delete;

  talvero::testing::LoopbackServer& server() const { return *server_; }
  const Json& manifest() const { return manifest_; }

  // The hosts on this server, uv pinned to the stand-in's archive (digest and size).
  InstallHosts hosts() const;
  // TALVERO_UV_DOWNLOAD_BASE, TALVERO_TORCH_INDEX, the stand-in uv's pin (TALVERO_UV_VERSION,
  // TALVERO_UV_SHA256, TALVERO_UV_SIZE), TALVERO_TEST_SIMPLE_INDEX, HF_ENDPOINT.
  std::vector<std::pair<std::string, std::string>> environment() const;

  std::string uv_archive_sha256() const;
  std::string uv_archive_path() const;
  std::string uv_release_path() const;  // the archive's path on the server

  // The release serves the archive with the top folder (the default), or the one with uv at
  // its top.
  void serve_uv_archive(bool flat = false);
  // The default index then offers the CPU build of torch and torchaudio.
  void serve_cpu_torch_on_default_index();
  // Requests for the hub file answer this status (0: serve it again).
  void fail_hub_file(const std::string& repo, const std::string& file, int status);
  // The hub file's body is cut after this many bytes and its connection dropped (none: whole).
  void drop_hub_file(const std::string& repo, const std::string& file,
                     std::optional<uint64_t> after_bytes);

  // The hub's file listing leaves out the size of these files of the repository (none: every
  // size again), as a listing without LFS metadata does.
  void hide_hub_sizes(const std::string& repo, std::vector<std::string> files);

  // Requests that fetched bytes: everything but the hub's metadata (/api/...) and index pages.
  std::vector<std::string> download_requests() const;

 private:
  void serve_index(bool cpu_torch);
  talvero::testing::LoopbackReply wheel_file(const std::string& name) const;
  void serve_hub();

  std::filesystem::path fixtures_;
  std::filesystem::path work_;
  Json manifest_;
  std::unique_ptr<talvero::testing::LoopbackServer> server_;
  struct HubState;
  std::shared_ptr<HubState> hub_;
};

}  // namespace talvero::bootwell::testing
