/*
 * Builds the files of an installation with a Python script and serves them from one loopback
 * server. The constructor runs the script, loads its manifest and then registers the routes, whose
 * handlers answer with the files and data it describes. Two kinds of switch change the answers
 * later: serve_uv_archive and serve_cpu_torch_on_default_index register routes again, while the
 * hub setters change a HubState that the hub handlers look up under its mutex at each request.
 * Several handlers capture `this`, so the fixture has to stay in place as long as its server runs.
 */
#include "talvero/bootwell/pipeline/testing/install_fixture.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "talvero/bootwell/pipeline/uv_tool.h"
#include "talvero/platform/process.h"
#include "talvero/platform/whole_file.h"

namespace talvero::bootwell::testing {

namespace fs = std::filesystem;
using talvero::testing::LoopbackReply;
using talvero::testing::LoopbackRequest;

// Held by shared_ptr: the hub handlers keep their own reference, and so do not depend on the
// fixture's member. Setters and handlers both hold mu while they touch the containers.
struct InstallFixture::HubState {
  std::mutex mu;
  std::map<std::string, int> failing;        // "repo/file" -> status
  std::map<std::string, uint64_t> dropping;  // "repo/file" -> bytes sent before the drop
  std::set<std::string> sizeless;            // "repo/file" listed without its size
};

namespace {

constexpr std::string_view kTorchIndexPath = "/whl/cu128";

Json read_json(const fs::path& path) {
  auto text = platform::read_whole_file(path.string(), 16 << 20);
  if (!text) throw std::runtime_error("cannot read " + path.string());
  return Json::parse(*text);
}

LoopbackReply file_reply(const std::string& path, uint64_t size,
                         std::vector<std::pair<std::string, std::string>> headers = {}) {
  LoopbackReply reply;
  reply.file = path;
  reply.file_length = size;
  reply.headers = std::move(headers);
  return reply;
}

LoopbackReply text_reply(std::string body, std::string type) {
  LoopbackReply reply;
  reply.body = std::move(body);
  reply.headers = {{"Content-Type", std::move(type)}};
  return reply;
}

}  // namespace

InstallFixture::InstallFixture(fs::path fixtures, fs::path work, InstallFixtureOptions options)
    : fixtures_(std::move(fixtures)),
      work_(std::move(work)),
      server_(std::make_unique<talvero::testing::LoopbackServer>()),
      hub_(std::make_shared<HubState>()) {
  auto child = platform::system_process_spawner().spawn(platform::Command{
      .program = "/usr/bin/python3",
      .args = {(fixtures_ / "install" / "make_install_fixture.py").string(), work_.string(),
               "--model-bytes", std::to_string(options.model_bytes), "--uv-pad-bytes",
               std::to_string(options.uv_pad_bytes)},
      .std_in = platform::Stdio::kNull,
      .std_out = platform::Stdio::kPipe,
      .std_err = platform::Stdio::kPipe});
  if (!child) throw std::runtime_error("make_install_fixture.py: " + child.error().text());
  auto out = platform::wait_with_output(**child, {.time_limit = std::chrono::minutes(2)});
  if (!out || !out->status.success()) {
    throw std::runtime_error("make_install_fixture.py failed: " + (out ? out->std_err : ""));
  }
  // Has to precede the routes: uv_release_path() takes the version from the manifest, and
  // serve_hub() walks its repositories while registering.
  manifest_ = read_json(work_ / "manifest.json");

  serve_uv_archive();
  // Looks the digest up at request time, so it follows a later serve_uv_archive. The line has the
  // form that sha256sum writes: digest, two spaces, file name.
  server_->route(uv_release_path() + ".sha256", [this](const LoopbackRequest&) {
    return text_reply(fmt::format("{}  {}\n", uv_archive_sha256(), kUvAsset), "text/plain");
  });
  server_->route_prefix("/files/", [this](const LoopbackRequest& request) {
    return wheel_file(request.path.substr(std::string("/files/").size()));
  });
  serve_index(false);
  serve_hub();
}

// Members go in reverse order of declaration: hub_, then server_, then manifest_. The manifest
// that handlers read therefore outlives the server.
InstallFixture::~InstallFixture() = default;

talvero::testing::LoopbackReply InstallFixture::wheel_file(const std::string& name) const {
  fs::path file = work_ / "wheels" / name;
  std::error_code ec;
  uint64_t size = fs::file_size(file, ec);
  // The error_code turns a missing wheel into a 404 instead of an exception in a handler. A name
  // with a slash or ".." gets the same answer, which keeps lookups inside the wheels folder.
  if (ec || name.find('/') != std::string::npos || name.find("..") != std::string::npos) {
    return LoopbackReply::status_only(404);
  }
  return file_reply(file.string(), size);
}

std::string InstallFixture::uv_release_path() const {
  return fmt::format("/astral-sh/uv/releases/download/{}/{}",
                     manifest_["uv"]["version"].get<std::string>(), kUvAsset);
}

std::string InstallFixture::uv_archive_sha256() const {
  return manifest_["uv"]["sha256"].get<std::string>();
}

std::string InstallFixture::uv_archive_path() const {
  return manifest_["uv"]["archive"].get<std::string>();
}

// Digest and size belong to the archive served at the time of the call. After serve_uv_archive a
// caller has to fetch the hosts again, or its old pins will not match; the same goes for
// environment().
InstallHosts InstallFixture::hosts() const {
  return InstallHosts{.uv_download_base = server_->base_url(),
                      .uv_version = manifest_["uv"]["version"].get<std::string>(),
                      .uv_sha256 = uv_archive_sha256(),
                      .uv_size = fs::file_size(uv_archive_path()),
                      .torch_index = server_->url(kTorchIndexPath)};
}

std::vector<std::pair<std::string, std::string>> InstallFixture::environment() const {
  return {{"TALVERO_UV_DOWNLOAD_BASE", server_->base_url()},
          {"TALVERO_TORCH_INDEX", server_->url(kTorchIndexPath)},
          {"TALVERO_UV_VERSION", manifest_["uv"]["version"].get<std::string>()},
          {"TALVERO_UV_SHA256", uv_archive_sha256()},
          {"TALVERO_UV_SIZE", std::to_string(fs::file_size(uv_archive_path()))},
          {"TALVERO_TEST_SIMPLE_INDEX", server_->url("/simple")},
          {"HF_ENDPOINT", server_->base_url()}};
}

void InstallFixture::serve_uv_archive(bool flat) {
  Json& uv = manifest_["uv"];
  // The first call saves the original pair under "top", because the two lines below overwrite
  // archive and sha256. Without the copy, a call with flat = false could not go back after one
  // with flat = true.
  if (!uv.contains("top")) uv["top"] = {{"archive", uv["archive"]}, {"sha256", uv["sha256"]}};
  uv["archive"] = flat ? uv["flat"] : uv["top"]["archive"];
  uv["sha256"] = flat ? uv["flat_sha256"] : uv["top"]["sha256"];
  server_->route(uv_release_path(),
                 [archive = uv["archive"].get<std::string>()](const LoopbackRequest&) {
                   return file_reply(archive, fs::file_size(archive));
                 });
}

void InstallFixture::serve_cpu_torch_on_default_index() { serve_index(true); }

// page() filters the manifest at each request, while the cpu flag is fixed when the handler is
// made; that is why switching the torch build means registering the routes again.
void InstallFixture::serve_index(bool cpu_torch) {
  // name -> links, per index; torch and torchaudio on the default index only when asked.
  auto page = [this](const std::string& index, bool cpu_torch_on_default, const std::string& name) {
    std::string links;
    for (const Json& wheel : manifest_["wheels"]) {
      std::string wheel_name = wheel["name"].get<std::string>();
      std::string normalized;
      // Each '_' or '.' becomes '-': "Typing_Extensions" matches a request for
      // "typing-extensions". The requested name is compared as it came, so it must already be in
      // this form.
      for (char c : wheel_name) {
        normalized += (c == '_' || c == '.') ? '-' : static_cast<char>(std::tolower(c));
      }
      if (normalized != name) continue;
      bool torch_pair = wheel_name == "torch" || wheel_name == "torchaudio";
      std::string from = wheel["index"].get<std::string>();
      // On the default index the torch pair is taken from the manifest entries marked "default"
      // with the flag set and from those marked "torch" without it. Other packages are listed
      // there only when marked "default".
      bool listed = index == "torch" ? from == "torch"
                    : torch_pair     ? from == (cpu_torch_on_default ? "default" : "torch")
                                     : from == "default";
      if (!listed) continue;
      std::string file = fs::path(wheel["file"].get<std::string>()).filename().string();
      std::string encoded;
      // A '+' in a file name, as in 2.0+cu128, goes into the link as %2B, since a plain one may be
      // read as a space; the link text keeps the '+'.
      for (char c : file) encoded += c == '+' ? std::string("%2B") : std::string(1, c);
      // The torch index keeps its files beside its pages, as the real one does.
      links += fmt::format("<a href=\"{}/{}#sha256={}\">{}</a><br>\n",
                           index == "torch" ? std::string(kTorchIndexPath) : "/files", encoded,
                           wheel["sha256"].get<std::string>(), file);
    }
    return links;
  };
  auto handler = [this, page](std::string prefix, std::string index, bool cpu) {
    return [=, this](const LoopbackRequest& request) {
      std::string name = request.path.substr(prefix.size());
      // Files come before pages because the torch index has both under one prefix. The length test
      // keeps size() - 4 from wrapping around on a short name.
      if (name.size() > 4 && name.substr(name.size() - 4) == ".whl") return wheel_file(name);
      if (!name.empty() && name.back() == '/') name.pop_back();
      std::string links = page(index, cpu, name);
      if (links.empty()) return LoopbackReply::status_only(404);
      return text_reply("<!DOCTYPE html>\n<html><body>\n" + links + "</body></html>\n",
                        "text/html");
    };
  };
  server_->route_prefix("/simple/", handler("/simple/", "default", cpu_torch));
  server_->route_prefix(std::string(kTorchIndexPath) + "/",
                        handler(std::string(kTorchIndexPath) + "/", "torch", false));
}

void InstallFixture::serve_hub() {
  for (const auto& [repo, info] : manifest_["repos"].items()) {
    std::string commit = info["commit"].get<std::string>();
    Json siblings = Json::array();
    Json sized = Json::array();
    std::map<std::string, std::pair<std::string, Json>> files;  // name -> (path, entry)
    for (const Json& file : info["files"]) {
      std::string name = file["name"].get<std::string>();
      siblings.push_back({{"rfilename", name}});
      sized.push_back({{"rfilename", name}, {"size", file["size"]}});
      files[name] = {file["path"].get<std::string>(), file};
    }
    auto api = [=, hub = hub_](const LoopbackRequest& request) {
      // Works on a copy, so that sizes hidden for this answer come back once the set is cleared.
      Json listed = sized;
      {
        std::lock_guard lock(hub->mu);
        for (Json& entry : listed) {
          if (hub->sizeless.contains(repo + "/" + entry["rfilename"].get<std::string>())) {
            entry.erase("size");
          }
        }
      }
      Json answer = {
          {"id", repo},
          {"sha", commit},
          {"siblings", request.query.find("blobs=true") != std::string::npos ? listed : siblings}};
      return text_reply(answer.dump(), "application/json");
    };
    server_->route("/api/models/" + repo, api);
    server_->route("/api/models/" + repo + "/revision/main", api);
    server_->route_prefix(
        "/" + repo + "/resolve/main/", [=, hub = hub_](const LoopbackRequest& request) {
          // The counted literal stands for the fixed parts around the repository: for "a/b" the
          // prefix "/a/b/resolve/main/" has 18 characters, 3 + 15.
          std::string name =
              request.path.substr(repo.size() + std::string("//resolve/main/").size());
          auto it = files.find(name);
          if (it == files.end()) return LoopbackReply::status_only(404);
          {
            std::lock_guard lock(hub->mu);
            auto failing = hub->failing.find(repo + "/" + name);
            if (failing != hub->failing.end()) return LoopbackReply::status_only(failing->second);
          }
          LoopbackReply reply = LoopbackReply::status_only(302);
          reply.headers = {{"Location", "/cdn/" + repo + "/" + name}, {"X-Repo-Commit", commit}};
          return reply;
        });
    server_->route_prefix("/cdn/" + repo + "/", [=, hub = hub_](const LoopbackRequest& request) {
      std::string name = request.path.substr(repo.size() + std::string("/cdn//").size());
      auto it = files.find(name);
      if (it == files.end()) return LoopbackReply::status_only(404);
      const Json& entry = it->second.second;
      LoopbackReply reply = file_reply(
          it->second.first, entry["size"].get<uint64_t>(),
          {{"ETag", "\"" + entry["sha256"].get<std::string>() + "\""}, {"X-Repo-Commit", commit}});
      // file_length stays the full size; only drop_after marks where the body ends.
      std::lock_guard lock(hub->mu);
      if (auto dropping = hub->dropping.find(repo + "/" + name); dropping != hub->dropping.end()) {
        reply.drop_after = dropping->second;
      }
      return reply;
    });
  }
}

void InstallFixture::hide_hub_sizes(const std::string& repo, std::vector<std::string> files) {
  std::lock_guard lock(hub_->mu);
  // The new list replaces the repository's old one, and an empty list shows every size again. The
  // slash in the prefix keeps "org/a" from also clearing "org/ab".
  std::erase_if(hub_->sizeless,
                [&](const std::string& key) { return key.starts_with(repo + "/"); });
  for (const std::string& file : files) hub_->sizeless.insert(repo + "/" + file);
}

void InstallFixture::fail_hub_file(const std::string& repo, const std::string& file, int status) {
  std::lock_guard lock(hub_->mu);
  if (status == 0) {
    hub_->failing.erase(repo + "/" + file);
  } else {
    hub_->failing[repo + "/" + file] = status;
  }
}

void InstallFixture::drop_hub_file(const std::string& repo, const std::string& file,
                                   std::optional<uint64_t> after_bytes) {
  std::lock_guard lock(hub_->mu);
  // Zero is a cut of its own here, unlike the status 0 above: only an empty optional restores the
  // whole body.
  if (after_bytes) {
    hub_->dropping[repo + "/" + file] = *after_bytes;
  } else {
    hub_->dropping.erase(repo + "/" + file);
  }
}

std::vector<std::string> InstallFixture::download_requests() const {
  std::vector<std::string> paths;
  for (const LoopbackRequest& request : server_->requests()) {
    // rfind with position 0 is a prefix test. A hub file that was fetched leaves two paths, its
    // resolve path and the /cdn/ path it was redirected to.
    if (request.path.rfind("/api/models/", 0) == 0) continue;
    paths.push_back(request.path);
  }
  return paths;
}

}  // namespace talvero::bootwell::testing
