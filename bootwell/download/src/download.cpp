#include "talvero/bootwell/download/download.h"

#include <fmt/format.h>
#include <unistd.h>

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
#include "talvero/common/clock.h"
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

bool is_disk_full(int errnum) { return errnum == ENOSPC || errnum == EDQUOT; }

// Writes all of `bytes` at `offset`; the error is errno's.
Status<int> write_at(int fd, std::string_view bytes, uint64_t offset) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(int{errno});
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return Unit{};
}

// The overall bound of one transfer of a file: its bytes at the lowest average rate that still
// counts as a download, plus a start-up allowance. A transfer above the stall rate that still
// takes forever ends here.
struct Deadline {
  Clock* clock = nullptr;
  MonoTime at = MonoTime::max();
  uint64_t seconds = 0;

  static Deadline for_size(uint64_t bytes, const DownloadOptions& options) {
    Deadline d;
    d.clock = options.clock ? options.clock : &system_clock();
    d.seconds = static_cast<uint64_t>(options.overall_allowance.count()) +
                bytes / std::max<uint64_t>(1, options.overall_min_rate);
    d.at = d.clock->mono_now() + std::chrono::seconds(d.seconds);
    return d;
  }

  std::optional<DownloadError> passed() const {
    if (!clock || clock->mono_now() < at) return std::nullopt;
    return DownloadError{DownloadErrorKind::kTimeout,
                         fmt::format("http timeout: the download took longer than {} s", seconds)};
  }
};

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

// The record beside the parts: the file's version and the part size they were cut with.
std::string parts_validator(const FileVersion& version, const DownloadOptions& options) {
  return version.record + fmt::format("part {}\n", options.part_size);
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
  platform::UniqueFd data;  // every part is written into it at its offset
  // How far each part got: stored by its worker after each write, read at a checkpoint.
  std::unique_ptr<std::atomic<uint64_t>[]> done;
  std::size_t parts = 0;
  Deadline deadline;
  std::mutex queue_mu;
  std::deque<ChunkJob> queue;
  std::atomic<bool> released{false};
};

Status<DownloadError> download_chunk(ParallelRun& run, const ChunkJob& job,
                                     const Sender<WorkerMessage>& progress) {
  uint64_t length = job.length();
  if (job.existing == length) return Unit{};
  uint64_t from = job.start + job.existing;
  std::vector<HttpHeader> headers{{"Range", fmt::format("bytes={}-{}", from, job.end)}};
  if (run.if_range) headers.push_back({"If-Range", *run.if_range});

  const fs::path data = chunk_data_path(run.target);
  std::optional<DownloadError> refused;
  std::string block;
  uint64_t written = job.existing;  // of this part, from its start
  auto write_block = [&]() {
    if (block.empty()) return true;
    if (auto r = write_at(run.data.get(), block, job.start + written); !r) {
      refused = io_error(data, r.error());
      return false;
    }
    written += block.size();
    run.done[job.index].store(written, std::memory_order_relaxed);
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
    block.reserve(kPartBlock);
    return true;
  };
  handler.on_block = [&](std::string_view bytes) {
    if (run.released.load(std::memory_order_relaxed)) return false;
    if (auto late = run.deadline.passed()) {
      refused = *late;
      return false;
    }
    if (written + block.size() + bytes.size() > length) {
      refused = incomplete(written + block.size() + bytes.size());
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
  if (written != length) return err(incomplete(written));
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

// Puts what the parts hold so far on the disk, then records it: a restart resumes from there.
// The counts are read before the flush, so each of them covers bytes the flush wrote.
Status<DownloadError> checkpoint(ParallelRun& run) {
  ChunkProgress progress(run.parts);
  for (std::size_t i = 0; i < run.parts; ++i) {
    progress[i] = run.done[i].load(std::memory_order_relaxed);
  }
  if (::fdatasync(run.data.get()) != 0) return err(io_error(chunk_data_path(run.target), errno));
  return record_chunks(run.target, progress);
}

Status<DownloadError> download_parallel(const std::shared_ptr<HttpClient>& client,
                                        const std::string& url, const fs::path& target,
                                        uint64_t total, const FileVersion& version,
                                        const DownloadProgress& on_progress,
                                        const DownloadOptions& options) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return err(io_error(target.parent_path(), ec.value()));
  if (auto r = adopt_chunks(target, parts_validator(version, options)); !r) return r;
  auto data = open_chunk_data(target, total);
  if (!data) return err(data.error());
  auto plan = plan_chunks(target, total, options.part_size);
  if (!plan) return err(plan.error());

  auto run = std::make_shared<ParallelRun>();
  run->client = client;
  run->url = url;
  run->target = target;
  run->total = total;
  run->if_range = version.if_range;
  run->data = std::move(*data);
  run->parts = static_cast<std::size_t>((total + options.part_size - 1) / options.part_size);
  run->done = std::make_unique<std::atomic<uint64_t>[]>(run->parts);
  for (std::size_t i = 0; i < run->parts; ++i) {
    uint64_t start = i * options.part_size;
    run->done[i] = std::min(options.part_size, total - start);  // complete unless planned
  }
  uint64_t remaining = 0;
  for (const ChunkJob& job : *plan) {
    remaining += job.length() - job.existing;
    run->done[job.index] = job.existing;
  }
  run->deadline = Deadline::for_size(remaining, options);
  run->queue.assign(plan->begin(), plan->end());
  uint64_t done = total > remaining ? total - remaining : 0;
  on_progress({true, total, std::nullopt, done, percent_of(done, total, 99)});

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
        (void)checkpoint(*run);
        return err(DownloadError{DownloadErrorKind::kOther,
                                 "Download-Arbeit konnte nicht verteilt werden."});
      }
      workers.push_back(std::move(t.value()));
    }
    own.reset();
    uint64_t since_checkpoint = 0;
    while (auto message = receiver.recv()) {
      if (auto* n = std::get_if<uint64_t>(&*message)) {
        done = done + *n < done ? UINT64_MAX : done + *n;
        on_progress({true, total, std::nullopt, done, percent_of(done, total, 99)});
        since_checkpoint += *n;
        if (since_checkpoint >= options.checkpoint_bytes) {
          since_checkpoint = 0;
          if (auto r = checkpoint(*run); !r) {
            release();
            return r;
          }
        }
        continue;
      }
      // The first error wins; the others stop at their next block, unheard. What the parts
      // hold so far stays for the next attempt.
      release();
      (void)checkpoint(*run);
      return err(std::get<DownloadError>(std::move(*message)));
    }
  }
  for (auto& w : workers) w.join();
  run->data.reset();
  if (auto r = finish_chunks(target, total, options.expected_sha256); !r) return r;
  on_progress({true, total, std::nullopt, total, 100});
  return Unit{};
}

// ---- the single stream ----

// Writes a body into the stream file in blocks, hashing it and reporting after each block. A
// body longer than `limit` bytes, or slower than its deadline, is cut off; a disk that runs
// full keeps nothing of it.
class StreamWriter {
 public:
  // `in_place`: the file exists (the parts' file of the same version) and is written over.
  StreamWriter(fs::path file, bool in_place, uint64_t total, uint64_t limit, Deadline deadline,
               const DownloadProgress& on_progress, bool hash)
      : path_(std::move(file)),
        in_place_(in_place),
        total_(total),
        limit_(limit),
        deadline_(deadline),
        on_progress_(on_progress),
        hash_(hash) {}

  bool open() {
    file_ = open_unbuffered(path_, in_place_ ? FileAccess::kOverwrite : FileAccess::kWrite);
    if (!file_) error_ = io_error(path_, errno);
    block_.reserve(kStreamBlock);
    return file_ != nullptr;
  }

  bool add(std::string_view bytes) {
    if (done_ + block_.size() + bytes.size() > limit_) {
      error_ = DownloadError{DownloadErrorKind::kUnexpectedEnd,
                             fmt::format("the body goes on past {} Bytes", limit_)};
      return false;
    }
    if (auto late = deadline_.passed()) {
      error_ = *late;
      return false;
    }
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
    if (std::fclose(file_.release()) != 0) return failed_write(errno);
    return true;
  }

  const fs::path& path() const { return path_; }
  uint64_t done() const { return done_; }
  std::string digest() { return sha_.hex(); }
  const std::optional<DownloadError>& error() const { return error_; }

 private:
  bool write_block() {
    if (block_.empty()) return true;
    if (std::fwrite(block_.data(), 1, block_.size(), file_.get()) != block_.size()) {
      return failed_write(errno);
    }
    if (hash_) sha_.update(block_);
    done_ += block_.size();
    block_.clear();
    if (total_ > 0) {
      on_progress_({true, total_, std::nullopt, done_, percent_of(done_, total_, 100)});
    }
    return true;
  }

  bool failed_write(int errnum) {
    error_ = io_error(path_, errnum);
    if (is_disk_full(errnum)) {
      file_.reset();
      std::error_code ec;
      fs::remove(path_, ec);
    }
    return false;
  }

  fs::path path_;
  bool in_place_;
  uint64_t total_;
  uint64_t limit_;
  Deadline deadline_;
  const DownloadProgress& on_progress_;
  bool hash_;
  File file_{nullptr, &std::fclose};
  std::string block_;
  uint64_t done_ = 0;
  Sha256 sha_;
  std::optional<DownloadError> error_;
};

// The end of the single stream: a body of the announced (or expected) size, with the expected
// digest, goes into place.
Status<DownloadError> finish_stream(StreamWriter& stream, const fs::path& target, uint64_t total,
                                    const DownloadProgress& on_progress,
                                    const DownloadOptions& options) {
  if (!stream.finish()) return err(*stream.error());
  // A connection closed early must never pass for the whole file.
  uint64_t want = options.expected_size.value_or(total);
  if (want > 0 && stream.done() != want) {
    return err(
        DownloadError{DownloadErrorKind::kUnexpectedEnd,
                      fmt::format("unexpected end of data ({}/{} Bytes)", stream.done(), want)});
  }
  on_progress({total > 0, total, std::nullopt, stream.done(), 100});
  if (options.expected_sha256) {
    std::string actual = stream.digest();
    if (!same_digest(actual, *options.expected_sha256)) {
      std::error_code ec;
      fs::remove(stream.path(), ec);
      (void)remove_chunk_files(target);
      return err(DownloadError{DownloadErrorKind::kDigestMismatch,
                               fmt::format("SHA-256 stimmt nicht (erwartet {}, erhalten {}).",
                                           *options.expected_sha256, actual)});
    }
  }
  return finalize_download(stream.path(), target);
}

// The single stream's GET: whether its head came, and the writer its body goes to.
struct StreamGet {
  std::optional<StreamWriter> stream;
  bool head_seen = false;
  std::optional<DownloadError> refused;  // the head announced another size than expected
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
  // Whether the single stream writes over the parts' file in place, not into the stream file.
  bool in_place = false;
  auto stream_handler = [&](std::function<bool(const HttpResponse&)> on_head) {
    HttpBodyHandler h;
    h.on_response = [&, on_head](const HttpResponse& r) {
      get.head_seen = true;
      uint64_t announced = content_length(r);
      if (options.expected_size && announced > 0 && announced != *options.expected_size) {
        get.refused = DownloadError{DownloadErrorKind::kOther,
                                    fmt::format("the server announces {} Bytes, expected are {}",
                                                announced, *options.expected_size)};
        return false;
      }
      if (!on_head(r)) return false;
      uint64_t limit =
          options.expected_size.value_or(total > 0 ? total : options.unknown_size_limit);
      get.stream.emplace(in_place ? chunk_data_path(target) : stream_file, in_place, total, limit,
                         Deadline::for_size(limit, options), on_progress, hash);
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
  if (get.refused) {
    append_setup_log(setup_log,
                     fmt::format("download failed for {}: {}", url, get.refused->text()));
    return err(*get.refused);
  }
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
    // The stream reuses the parts' file when it is of this version; otherwise the parts' file
    // goes first. Either way the disk never holds the file twice, and the record of the parts
    // stays true for a later attempt.
    auto again = client->get(
        url, {}, stream_handler([&](const HttpResponse& r) {
          in_place =
              content_length(r) == total &&
              chunk_data_reusable(target, total, parts_validator(file_version(r, total), options));
          if (!in_place) (void)drop_chunk_files(target);
          return true;
        }));
    if (!again && !get.head_seen) {
      append_setup_log(setup_log,
                       fmt::format("download failed for {}: {}", url, again.error().text()));
    }
    if (get.refused) return err(*get.refused);
    if (get.stream && get.stream->error()) return err(*get.stream->error());
    if (!again) return err(http_error(again.error()));
  } else {
    if (get.stream && get.stream->error()) return err(*get.stream->error());
    if (!first) return err(http_error(first.error()));
  }
  if (!get.stream) {
    return err(DownloadError{DownloadErrorKind::kOther, "no body from " + url});
  }
  return finish_stream(*get.stream, target, total, on_progress, options);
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
