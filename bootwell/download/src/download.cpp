#include "talvero/bootwell/download/download.h"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "download_file.h"
#include "sha256.h"
#include "talvero/bootwell/download/chunks.h"
#include "talvero/bootwell/files/files.h"
#include "talvero/bootwell/files/setup_log.h"
#include "talvero/common/channel.h"
#include "talvero/common/text.h"
#include "talvero/common/thread.h"

namespace talvero::bootwell {

namespace fs = std::filesystem;
using platform::HttpBodyHandler;
using platform::HttpClient;
using platform::HttpHeader;
using platform::HttpResponse;

namespace {

constexpr std::size_t kPartBlock = 131072;
constexpr std::size_t kStreamBlock = 65536;
constexpr char kFallbackDetail[] =
    "Die Verbindung schwankt. Talvero lädt sicher weiter, nur etwas langsamer.";
constexpr char kStartDetail[] = "Download startet. Danach wird die Datei geprüft und vorbereitet.";

DownloadError http_error(const platform::HttpError& e) {
  return {e.kind == platform::HttpErrorKind::kTimeout ? DownloadErrorKind::kTimeout
                                                      : DownloadErrorKind::kOther,
          e.text()};
}

DownloadError io_error(const fs::path& path, int errnum) {
  return {DownloadErrorKind::kIo,
          fmt::format("{}: {}", path_to_text(path), std::generic_category().message(errnum))};
}

uint8_t percent_of(uint64_t done, uint64_t total, uint8_t cap) {
  if (total == 0) return cap;
  return static_cast<uint8_t>(
      std::min<uint64_t>(cap, done / total * 100 + done % total * 100 / total));
}

// Content-Length as an unsigned decimal number with an optional "+"; anything else is 0.
uint64_t content_length(const HttpResponse& r) {
  std::string v = r.header("content-length").value_or("");
  std::string_view s = v;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return 0;
  return n;
}

bool offers_ranges(const HttpResponse& r) {
  std::string v = r.header("accept-ranges").value_or("");
  return v.size() == 5 && text::ascii_lower(v) == "bytes";
}

// What names this version of the file on the server: the validator recorded beside the parts,
// and the If-Range condition that keeps a changed file from being answered with parts.
struct FileVersion {
  std::string record;
  std::optional<std::string> if_range;
};

FileVersion file_version(const HttpResponse& r, uint64_t total) {
  FileVersion v;
  auto etag = r.header("etag");
  auto modified = r.header("last-modified");
  if (etag && !etag->empty()) {
    v.record = "etag " + *etag;
    // A weak tag cannot guard a range.
    if (etag->rfind("W/", 0) != 0) v.if_range = *etag;
  } else if (modified && !modified->empty()) {
    v.record = "last-modified " + *modified;
    v.if_range = *modified;
  }
  v.record += "\ntotal " + std::to_string(total) + "\n";
  return v;
}

using detail::File;
using detail::FileAccess;

File open_unbuffered(const fs::path& path, FileAccess access) {
  File f = detail::open_download_file(path, access);
  if (f) std::setvbuf(f.get(), nullptr, _IONBF, 0);
  return f;
}

// ---- the parallel road ----

using WorkerMessage = std::variant<uint64_t, DownloadError>;

// Shared by the calling thread and the workers, which may outlive the call once released.
struct ParallelRun {
  std::shared_ptr<HttpClient> client;
  std::string url;
  fs::path target;
  uint64_t total = 0;
  std::optional<std::string> if_range;
  std::mutex queue_mu;
  std::deque<ChunkJob> queue;
  std::atomic<bool> released{false};
};

Status<DownloadError> download_chunk(ParallelRun& run, const ChunkJob& job,
                                     const Sender<WorkerMessage>& progress) {
  fs::path part = chunk_path(run.target, job.index);
  uint64_t length = job.length();
  if (job.existing == length) return Unit{};
  uint64_t from = job.start + job.existing;
  std::vector<HttpHeader> headers{{"Range", fmt::format("bytes={}-{}", from, job.end)}};
  if (run.if_range) headers.push_back({"If-Range", *run.if_range});

  File file(nullptr, &std::fclose);
  std::optional<DownloadError> refused;
  std::string block;
  uint64_t size = job.existing;  // the part file's size
  auto write_block = [&]() {
    if (block.empty()) return true;
    if (std::fwrite(block.data(), 1, block.size(), file.get()) != block.size()) {
      refused = io_error(part, errno);
      return false;
    }
    size += block.size();
    uint64_t n = block.size();
    block.clear();
    // Nobody listens once the download was released.
    return progress.send(n);
  };
  auto incomplete = [&](uint64_t found) {
    return DownloadError{
        DownloadErrorKind::kUnexpectedEnd,
        fmt::format("Teil {} ist unvollstaendig ({}/{} Bytes).", job.index + 1, found, length)};
  };
  HttpBodyHandler handler;
  handler.on_response = [&](const HttpResponse& r) {
    if (run.released.load(std::memory_order_relaxed)) return false;
    if (r.status != 206) {
      refused = DownloadError{
          DownloadErrorKind::kOther,
          fmt::format("Server unterstuetzt keinen Teil-Download (Status {}).", r.status)};
      return false;
    }
    // The right length at another place would put foreign bytes into the file.
    std::string asked = fmt::format("bytes {}-{}/{}", from, job.end, run.total);
    std::string got = r.header("content-range").value_or("");
    if (got != asked) {
      refused = DownloadError{
          DownloadErrorKind::kOther,
          fmt::format("Server lieferte einen anderen Teil ({} statt {}).", got, asked)};
      return false;
    }
    file = open_unbuffered(part, FileAccess::kAppend);
    if (!file) {
      refused = io_error(part, errno);
      return false;
    }
    block.reserve(kPartBlock);
    return true;
  };
  handler.on_block = [&](std::string_view bytes) {
    if (run.released.load(std::memory_order_relaxed)) return false;
    if (size + block.size() + bytes.size() > length) {
      refused = incomplete(size + block.size() + bytes.size());
      return false;
    }
    block.append(bytes);
    return block.size() < kPartBlock || write_block();
  };
  auto response = run.client->get(run.url, headers, handler);
  if (refused) return err(*refused);
  // What arrived before a failure is the part's true start: keep it for the next attempt.
  bool kept = write_block();
  if (refused) return err(*refused);
  if (!response.ok()) return err(http_error(response.error()));
  if (!kept) return err(DownloadError{DownloadErrorKind::kOther, "sending on a closed channel"});
  file.reset();
  std::error_code ec;
  uint64_t found = fs::file_size(part, ec);
  if (ec) return err(io_error(part, ec.value()));
  if (found != length) return err(incomplete(found));
  return Unit{};
}

void download_worker_loop(const std::shared_ptr<ParallelRun>& run, Sender<WorkerMessage> progress) {
  try {
    for (;;) {
      ChunkJob job;
      {
        std::lock_guard lock(run->queue_mu);
        if (run->released || run->queue.empty()) return;
        job = run->queue.front();
        run->queue.pop_front();
      }
      if (auto r = download_chunk(*run, job, progress); !r) {
        progress.send(r.error());
        return;
      }
    }
  } catch (...) {
    progress.send(DownloadError{DownloadErrorKind::kOther, "Download-Thread ist abgestuerzt."});
  }
}

Status<DownloadError> download_parallel(const std::shared_ptr<HttpClient>& client,
                                        const std::string& url, const fs::path& target,
                                        uint64_t total, const FileVersion& version,
                                        const DownloadProgress& on_progress,
                                        const DownloadOptions& options) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return err(io_error(target.parent_path(), ec.value()));
  if (auto r = adopt_chunks(target, version.record); !r) return r;
  auto plan = plan_chunks(target, total, options.part_size);
  if (!plan) return err(plan.error());
  uint64_t remaining = 0;
  for (const ChunkJob& job : *plan) remaining += job.length() - job.existing;
  uint64_t done = total > remaining ? total - remaining : 0;
  on_progress({true, total, std::nullopt, done, percent_of(done, total, 99)});

  auto run = std::make_shared<ParallelRun>();
  run->client = client;
  run->url = url;
  run->target = target;
  run->total = total;
  run->if_range = version.if_range;
  run->queue.assign(plan->begin(), plan->end());
  std::vector<std::thread> workers;
  auto release = [&] {
    run->released = true;
    for (auto& w : workers) w.detach();
  };
  {
    auto [sender, receiver] = make_channel<WorkerMessage>();
    std::optional<Sender<WorkerMessage>> own(std::move(sender));
    for (unsigned i = 0; i < std::max(1u, options.workers); ++i) {
      auto t = spawn_named_thread("talvero-download", [run, tx = *own]() mutable {
        download_worker_loop(run, std::move(tx));
      });
      if (!t) {
        release();
        return err(DownloadError{DownloadErrorKind::kOther,
                                 "Download-Arbeit konnte nicht verteilt werden."});
      }
      workers.push_back(std::move(t.value()));
    }
    own.reset();
    while (auto message = receiver.recv()) {
      if (auto* n = std::get_if<uint64_t>(&*message)) {
        done = done + *n < done ? UINT64_MAX : done + *n;
        on_progress({true, total, std::nullopt, done, percent_of(done, total, 99)});
        continue;
      }
      // The first error wins; the others stop at their next block, unheard.
      release();
      return err(std::get<DownloadError>(std::move(*message)));
    }
  }
  for (auto& w : workers) w.join();
  if (auto r = assemble_chunks(target, total, options.part_size, options.expected_sha256); !r) {
    return r;
  }
  on_progress({true, total, std::nullopt, total, 100});
  return Unit{};
}

// ---- the single stream ----

// Writes a body into the stream file in blocks, hashing it and reporting after each block.
class StreamWriter {
 public:
  StreamWriter(fs::path file, uint64_t total, const DownloadProgress& on_progress, bool hash)
      : path_(std::move(file)), total_(total), on_progress_(on_progress), hash_(hash) {}

  bool open() {
    file_ = open_unbuffered(path_, FileAccess::kWrite);
    if (!file_) error_ = io_error(path_, errno);
    block_.reserve(kStreamBlock);
    return file_ != nullptr;
  }

  bool add(std::string_view bytes) {
    while (!bytes.empty()) {
      std::size_t n = std::min(bytes.size(), kStreamBlock - block_.size());
      block_.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      if (block_.size() == kStreamBlock && !write_block()) return false;
    }
    return true;
  }

  // Writes what is left and closes the file.
  bool finish() {
    if (!write_block()) return false;
    if (std::fclose(file_.release()) != 0) {
      error_ = io_error(path_, errno);
      return false;
    }
    return true;
  }

  uint64_t done() const { return done_; }
  std::string digest() { return sha_.hex(); }
  const std::optional<DownloadError>& error() const { return error_; }

 private:
  bool write_block() {
    if (block_.empty()) return true;
    if (std::fwrite(block_.data(), 1, block_.size(), file_.get()) != block_.size()) {
      error_ = io_error(path_, errno);
      return false;
    }
    if (hash_) sha_.update(block_);
    done_ += block_.size();
    block_.clear();
    if (total_ > 0) {
      on_progress_({true, total_, std::nullopt, done_, percent_of(done_, total_, 100)});
    }
    return true;
  }

  fs::path path_;
  uint64_t total_;
  const DownloadProgress& on_progress_;
  bool hash_;
  File file_{nullptr, &std::fclose};
  std::string block_;
  uint64_t done_ = 0;
  Sha256 sha_;
  std::optional<DownloadError> error_;
};

// The end of the single stream: a body of the announced size, with the expected digest, goes
// into place.
Status<DownloadError> finish_stream(StreamWriter& stream, const fs::path& stream_file,
                                    const fs::path& target, uint64_t total,
                                    const DownloadProgress& on_progress,
                                    const DownloadOptions& options) {
  if (!stream.finish()) return err(*stream.error());
  // A connection closed early must never pass for the whole file.
  if (total > 0 && stream.done() != total) {
    return err(
        DownloadError{DownloadErrorKind::kUnexpectedEnd,
                      fmt::format("unexpected end of data ({}/{} Bytes)", stream.done(), total)});
  }
  on_progress({total > 0, total, std::nullopt, stream.done(), 100});
  if (options.expected_sha256) {
    std::string actual = stream.digest();
    if (!same_digest(actual, *options.expected_sha256)) {
      std::error_code ec;
      fs::remove(stream_file, ec);
      return err(DownloadError{DownloadErrorKind::kDigestMismatch,
                               fmt::format("SHA-256 stimmt nicht (erwartet {}, erhalten {}).",
                                           *options.expected_sha256, actual)});
    }
  }
  return finalize_download(stream_file, target);
}

// The single stream's GET: whether its head came, and the writer its body goes to.
struct StreamGet {
  std::optional<StreamWriter> stream;
  bool head_seen = false;
};

}  // namespace

Status<DownloadError> download_file(const std::string& url, const fs::path& target,
                                    const fs::path& setup_log, const DownloadProgress& on_progress,
                                    const DownloadOptions& options) {
  std::error_code ec;
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  if (ec) return err(io_error(target.parent_path(), ec.value()));
  auto client = std::make_shared<HttpClient>(options.http);
  fs::path stream_file = replace_extension(target, "download");
  bool hash = options.expected_sha256.has_value();

  // The first GET: its head decides the road; the single stream reads its body on.
  uint64_t total = 0;
  bool parallel = false;
  FileVersion version;
  StreamGet get;
  auto stream_handler = [&](std::function<bool(const HttpResponse&)> on_head) {
    HttpBodyHandler h;
    h.on_response = [&, on_head](const HttpResponse& r) {
      get.head_seen = true;
      if (!on_head(r)) return false;
      get.stream.emplace(stream_file, total, on_progress, hash);
      return get.stream->open();
    };
    h.on_block = [&](std::string_view bytes) { return get.stream->add(bytes); };
    return h;
  };
  auto first = client->get(url, {}, stream_handler([&](const HttpResponse& r) {
                             total = content_length(r);
                             if (offers_ranges(r) && total >= options.parallel_threshold) {
                               parallel = true;
                               version = file_version(r, total);
                               return false;
                             }
                             if (total > 0) {
                               on_progress({true, total, kStartDetail, 0, 0});
                             }
                             return true;
                           }));
  if (!first && !get.head_seen) {
    append_setup_log(setup_log,
                     fmt::format("download failed for {}: {}", url, first.error().text()));
    return err(http_error(first.error()));
  }

  if (parallel) {
    append_setup_log(setup_log,
                     fmt::format("parallel download for {}; total={}; chunk={}; workers={}", url,
                                 total, options.part_size, options.workers));
    auto r = download_parallel(client, url, target, total, version, on_progress, options);
    if (r) return Unit{};
    append_setup_log(setup_log,
                     fmt::format("parallel download failed for {}: {}; using single stream", url,
                                 r.error().text()));
    on_progress({true, total, kFallbackDetail, 0, 0});
    // A fresh GET: the first transfer was dropped after its head.
    get.stream.reset();
    get.head_seen = false;
    auto again = client->get(url, {}, stream_handler([](const HttpResponse&) { return true; }));
    if (!again && !get.head_seen) {
      append_setup_log(setup_log,
                       fmt::format("download failed for {}: {}", url, again.error().text()));
    }
    if (get.stream && get.stream->error()) return err(*get.stream->error());
    if (!again) return err(http_error(again.error()));
  } else {
    if (get.stream && get.stream->error()) return err(*get.stream->error());
    if (!first) return err(http_error(first.error()));
  }
  if (!get.stream) {
    return err(DownloadError{DownloadErrorKind::kOther, "no body from " + url});
  }
  return finish_stream(*get.stream, stream_file, target, total, on_progress, options);
}

DownloadProgress download_progress(ProgressSink& sink, uint8_t start, uint8_t span) {
  return [&sink, start, span](const DownloadReport& report) {
    ProgressUpdate u = progress_update(
        "download", "Installationshilfe wird geladen.",
        static_cast<uint8_t>(std::min(255u, start + span * unsigned{report.percent} / 100u)),
        report.detail.value_or("Talvero lädt ein kleines Hilfsprogramm. Danach wird es entpackt."));
    u.bytes_done = report.done;
    if (report.total_known) u.bytes_total = report.total;
    sink.emit(std::move(u));
  };
}

}  // namespace talvero::bootwell
