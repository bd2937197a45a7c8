/*
 * Reads a RIFF/WAVE file from memory into its format fields and a copy of its sample bytes.
 * decode_wav walks the chunks in file order, passes over those it does not know and stops after
 * the first data chunk. It converts no samples and accepts any format tag and sample width, so the
 * caller has to check both.
 */
#include "talvero/platform/wav.h"

#include <cstring>
#include <string_view>

namespace talvero::platform {
namespace {

std::uint16_t u16_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Reads four bytes unchecked, as u32_at does; the caller makes sure they are there.
bool tag_at(std::span<const std::uint8_t> b, std::size_t at, std::string_view tag) {
  return std::memcmp(b.data() + at, tag.data(), 4) == 0;
}

constexpr std::uint16_t kWavFormatExtensible = 0xFFFE;

}  // namespace

Result<WavData, std::string> decode_wav(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 12 || !tag_at(bytes, 0, "RIFF") || !tag_at(bytes, 8, "WAVE")) {
    return err(std::string("not a RIFF/WAVE file"));
  }
  WavData wav;
  bool have_fmt = false, have_data = false;
  std::size_t at = 12;
  while (at + 8 <= bytes.size() && !have_data) {
    const std::uint32_t size = u32_at(bytes, at + 4);
    const std::size_t body = at + 8;
    // Subtracting cannot wrap, as the loop condition keeps `body` within the file; adding `size`
    // to `body` could where size_t has 32 bits.
    if (size > bytes.size() - body) return err(std::string("chunk runs past the end of the file"));
    if (tag_at(bytes, at, "fmt ")) {
      if (size < 16) return err(std::string("fmt chunk too short"));
      wav.format_tag = u16_at(bytes, body);
      wav.channels = u16_at(bytes, body + 2);
      wav.sample_rate = u32_at(bytes, body + 4);
      wav.bits_per_sample = u16_at(bytes, body + 14);
      if (wav.format_tag == kWavFormatExtensible) {
        if (size < 40) return err(std::string("extensible fmt chunk too short"));
        wav.format_tag = u16_at(bytes, body + 24);  // first two bytes of the sub-format GUID
      }
      have_fmt = true;
    } else if (tag_at(bytes, at, "data")) {
      if (!have_fmt) return err(std::string("data chunk before fmt chunk"));
      wav.data.assign(bytes.begin() + body, bytes.begin() + body + size);
      have_data = true;
    }
    // Chunks start at even offsets: a size of 5 is followed by one pad byte that the size does not
    // count.
    at = body + size + (size & 1);
  }
  if (!have_fmt) return err(std::string("missing fmt chunk"));
  if (!have_data) return err(std::string("missing data chunk"));
  if (wav.channels == 0) return err(std::string("zero channels"));
  return wav;
}

}  // namespace talvero::platform
