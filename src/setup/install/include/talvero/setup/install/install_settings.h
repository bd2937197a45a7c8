// Where an installation's downloads come from, as the program resolves them for the pipeline.
//
// Build settings (CMake cache): TALVERO_UV_RELEASE_HOST (the host of uv's releases),
// TALVERO_UV_VERSION and TALVERO_UV_SHA256 (the pinned uv and the digest of its archive; empty:
// the published .sha256 beside it), TALVERO_TORCH_INDEX_HOST (the host of the CUDA 12.8 wheel
// index /whl/cu128). Run-time overrides, read at each call and taken only when they are
// permitted endpoints (https, or plain http to a loopback host): TALVERO_UV_DOWNLOAD_BASE
// replaces "https://<uv host>", TALVERO_TORCH_INDEX the whole index URL. The model hub is the
// hub library's own setting (HF_ENDPOINT), which the model fetch inherits.
#pragma once

#include "talvero/bootwell/pipeline/install_package.h"

namespace talvero::setup {

bootwell::InstallHosts install_hosts();

// The hosts above and the local application data folder of the store.
bootwell::PipelineSettings pipeline_settings();

}  // namespace talvero::setup
