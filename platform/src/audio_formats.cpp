/*
 * Gives the short name of a sample format and the bytes one sample takes. Neither switch has a
 * default case, so a compiler can warn when a new format is not handled; a value outside the
 * enumeration ends at "?" or 0.
 */
#include "talvero/platform/audio.h"

namespace talvero::platform {

std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::kI8:
      return "I8";
    case SampleFormat::kI16:
      return "I16";
    case SampleFormat::kI24:
      return "I24";
    case SampleFormat::kI32:
      return "I32";
    case SampleFormat::kI64:
      return "I64";
    case SampleFormat::kU8:
      return "U8";
    case SampleFormat::kU16:
      return "U16";
    case SampleFormat::kU32:
      return "U32";
    case SampleFormat::kU64:
      return "U64";
    case SampleFormat::kF32:
      return "F32";
    case SampleFormat::kF64:
      return "F64";
  }
  return "?";
}

std::size_t sample_format_bytes(SampleFormat format) {
  switch (format) {
    case SampleFormat::kI8:
    case SampleFormat::kU8:
      return 1;
    case SampleFormat::kI16:
    case SampleFormat::kU16:
      return 2;
    // Counted as three packed bytes, not as a sample padded to four.
    case SampleFormat::kI24:
      return 3;
    case SampleFormat::kI32:
    case SampleFormat::kU32:
    case SampleFormat::kF32:
      return 4;
    case SampleFormat::kI64:
    case SampleFormat::kU64:
    case SampleFormat::kF64:
      return 8;
  }
  // Callers that divide by the result have to rule out this 0.
  return 0;
}

}  // namespace talvero::platform
