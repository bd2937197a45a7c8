// The installer tool step: makes sure <root>/tools/uv is the pinned uv.
//
// A present uv is reused only when `uv --version` answers with the pinned version within its
// limit; otherwise the pinned release archive is downloaded, bounded by its pinned size, its
// SHA-256 checked against the pinned digest (the only trust root: without one nothing is
// fetched, and no digest served beside the archive counts) before anything is unpacked, and
// unpacked into tools.installing, which then replaces tools. A pass drops the archive's top folder;
// when that yields no uv, a second pass keeps the full paths.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "talvero/bootwell/pipeline/downloads.h"
#include "talvero/bootwell/pipeline/install_package.h"
#include "talvero/bootwell/progress/progress.h"
#include "talvero/common/result.h"

namespace talvero::bootwell {

inline constexpr std::string_view kUvAsset = "uv-x86_64-unknown-linux-gnu.tar.gz";

// {base}/astral-sh/uv/releases/download/{version}/uv-x86_64-unknown-linux-gnu.tar.gz
std::string uv_release_url(const InstallHosts& hosts);

// downloads/uv.tar.gz
std::filesystem::path uv_archive_path(const InstallLayout& layout);

// The step, milestones p0 to p4 of the table. The failure is the German text.
Status<std::string> ensure_uv_tool(const InstallLayout& layout, const InstallHosts& hosts,
                                   const Milestones& milestones, PipelineDownloads& downloads,
                                   platform::ProcessSpawner& spawner,
                                   std::chrono::milliseconds version_limit, ProgressSink& sink);

// One unpacking pass of `archive` (tar.gz, or zip) into `tools` through `tools`.installing:
// only folders and regular files with a safe relative path (no NUL, not absolute, no ".."),
// without the first component when `strip_first`; files get 0755 when the entry has any x bit,
// else 0644. On success the staging folder replaces `tools`; on failure `tools` is untouched
// and the error's text is returned.
Status<std::string> unpack_tools_pass(const std::filesystem::path& archive,
                                      const std::filesystem::path& tools, bool strip_first);

}  // namespace talvero::bootwell
