/*
 * Writes float samples as a 16-bit mono PCM file at 16 kHz. The sample count fixes both size
 * fields up front, so the header starts the buffer, converted samples follow it, and the buffer
 * goes to the file whenever it is full and once more at the end. A failure ends the write with an
 * error that names the step and the system's reason.
 */
#include "talvero/engine/audio/wav_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "talvero/platform/fd_write.h"
#include "talvero/platform/file_modes.h"
#include "talvero/store/data_file_error.h"

namespace talvero::engine {
namespace {

constexpr std::size_t kBufferBytes = 64 * 1024;

void put_u16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_tag(std::vector<std::uint8_t>& b, const char* tag) { b.insert(b.end(), tag, tag + 4); }

std::vector<std::uint8_t> header(std::uint32_t data_bytes) {
  std::vector<std::uint8_t> h;
  put_tag(h, "RIFF");
  // RIFF counts what follows this field: the 44-byte header less its first 8 bytes, plus the data.
  put_u32(h, 36 + data_bytes);
  put_tag(h, "WAVE");
  put_tag(h, "fmt ");
  put_u32(h, 16);
  put_u16(h, 1);      // PCM
  put_u16(h, 1);      // mono
  put_u32(h, 16000);  // Hz
  put_u32(h, 32000);  // bytes per second
  put_u16(h, 2);      // block align
  put_u16(h, 16);     // bits per sample
  put_tag(h, "data");
  put_u32(h, data_bytes);
  return h;
}

using platform::write_all;

// Reads errno, so it has to run right after the failing call, before Fd's destructor calls close.
AudioError wav_error(const char* step) {
  return AudioError::wav(std::string(step) + ": " + store::system_error_text(errno));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::int16_t wav_sample_value(float sample) {
  // clamp would let NaN through, and converting NaN to an integer is undefined.
  if (std::isnan(sample)) return 0;
  const float scaled = std::clamp(sample, -1.0f, 1.0f) * 32767.0f;
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

Status<AudioError> write_wav_16k_mono(const std::filesystem::path& path,
                                      std::span<const float> samples) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, platform::kPrivateFileMode));
  if (fd.get() < 0) return err(wav_error("wav create"));
  // The sizes are known before the first sample, so the header goes out with the first buffer
  // as it is to stay: the file is written front to back in a few large writes.
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  std::vector<std::uint8_t> buffer = header(data_bytes);
  buffer.reserve(kBufferBytes);
  for (float s : samples) {
    // The 44 header bytes and 2 per sample fill the buffer exactly, so the first full write
    // carries 32746 samples.
    if (buffer.size() + 2 > kBufferBytes) {
      if (!write_all(fd.get(), buffer.data(), buffer.size())) return err(wav_error("wav write"));
      buffer.clear();
    }
    put_u16(buffer, static_cast<std::uint16_t>(wav_sample_value(s)));
  }
  // There is something left to write here in any case: the header when no flush happened,
  // otherwise at least the sample put after the last flush.
  if (!write_all(fd.get(), buffer.data(), buffer.size())) return err(wav_error("wav finalize"));
  return Unit{};
}

}  // namespace talvero::engine
