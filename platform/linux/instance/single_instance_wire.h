// The hand-over message of a second start and its reading, for the single-instance socket.
//
// Layout (host byte order, both ends are on one machine): "TVSI", the argument count (u32),
// each argument as its length (u32) and bytes, then the working folder the same way. The
// primary answers one byte, kHandoverAck, once it has read a whole valid message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "talvero/platform/single_instance.h"

namespace talvero::platform::detail {

inline constexpr char kHandoverAck = 0x06;
inline constexpr std::size_t kMaxHandoverArgs = 4096;
inline constexpr std::size_t kMaxHandoverBytes = 8u << 20;

std::string encode_handover(const SecondStart& start);

// Reads one message through `read_exact` (which fills the buffer completely or returns false).
// Nullopt for a short, malformed or oversized message.
template <typename ReadExact>
std::optional<SecondStart> decode_handover(ReadExact&& read_exact);

// --- implementation ---

template <typename ReadExact>
std::optional<SecondStart> decode_handover(ReadExact&& read_exact) {
  std::size_t budget = kMaxHandoverBytes;
  auto read_u32 = [&](std::uint32_t& v) { return read_exact(&v, sizeof v); };
  auto read_text = [&](std::string& s) {
    std::uint32_t len;
    if (!read_u32(len) || len > budget) return false;
    budget -= len;
    s.resize(len);
    return len == 0 || read_exact(s.data(), len);
  };
  char magic[4];
  if (!read_exact(magic, sizeof magic) || std::string_view(magic, 4) != "TVSI") return std::nullopt;
  std::uint32_t count;
  if (!read_u32(count) || count > kMaxHandoverArgs) return std::nullopt;
  SecondStart start;
  start.args.resize(count);
  for (auto& arg : start.args) {
    if (!read_text(arg)) return std::nullopt;
  }
  if (!read_text(start.cwd)) return std::nullopt;
  return start;
}

}  // namespace talvero::platform::detail
