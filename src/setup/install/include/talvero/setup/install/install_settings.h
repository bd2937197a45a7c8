// Where an installation's downloads come from, as the program resolves them for the pipeline.
//
// Build settings (CMake cache): TALVERO_UV_RELEASE_HOST (the host of uv's releases) and
// TALVERO_TORCH_INDEX_HOST (the host of the CUDA 12.8 wheel index /whl/cu128). Fixed in the
// build: TALVERO_UV_VERSION, TALVERO_UV_SHA256 and TALVERO_UV_SIZE, the pinned uv, the digest of
// its archive (the only trust root of the uv that runs) and the archive's size.
//
// Run-time overrides, read at each call and taken only when they are permitted endpoints
// (https, or plain http to a loopback host): TALVERO_UV_DOWNLOAD_BASE replaces
// "https://<uv host>", TALVERO_TORCH_INDEX the whole index URL. The uv pin is replaced by
// TALVERO_UV_VERSION, TALVERO_UV_SHA256 and TALVERO_UV_SIZE (all three) only for a uv base on a
// loopback host, which is how tests serve their stand-in uv. The model hub is the hub library's
// own setting (HF_ENDPOINT), which the model fetch inherits.
#pragma once

#include "talvero/bootwell/pipeline/install_package.h"

namespace talvero::setup {

bootwell::InstallHosts install_hosts();

// The hosts above and the local application data folder of the store. Tests shorten the model
// fetch's inactivity bound with TALVERO_TEST_PREFETCH_INACTIVITY_MS (milliseconds; only shorter).
bootwell::PipelineSettings pipeline_settings();

}  // namespace talvero::setup
