/*
 * Turns a second start into the length-prefixed bytes that decode_handover reads back in the same
 * order.
 */
#include "single_instance_wire.h"

#include <cstdint>

namespace talvero::platform::detail {
namespace {

void append_text(std::string& out, std::string_view s) {
  // Four bytes of length precede the text, so an empty string still takes up four.
  auto len = static_cast<std::uint32_t>(s.size());
  out.append(reinterpret_cast<const char*>(&len), sizeof len);
  out.append(s);
}

}  // namespace

std::string encode_handover(const SecondStart& start) {
  std::string out = "TVSI";
  auto count = static_cast<std::uint32_t>(start.args.size());
  out.append(reinterpret_cast<const char*>(&count), sizeof count);
  for (const auto& arg : start.args) append_text(out, arg);
  append_text(out, start.cwd);
  return out;
}

}  // namespace talvero::platform::detail
