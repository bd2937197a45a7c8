# Writes OUT, a C++ file holding the bytes of START and STOP (the cue sounds) as arrays.
function(bytes_of file var)
  file(READ ${file} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  set(${var} "${hex}" PARENT_SCOPE)
endfunction()
bytes_of(${START} start_bytes)
bytes_of(${STOP} stop_bytes)
file(WRITE ${OUT} "// Generated from src/engine/cues/*.wav; do not edit.
#include <cstddef>
namespace talvero::engine::cue_data {
extern const unsigned char kStart[] = {${start_bytes}};
extern const std::size_t kStartSize = sizeof kStart;
extern const unsigned char kStop[] = {${stop_bytes}};
extern const std::size_t kStopSize = sizeof kStop;
}  // namespace talvero::engine::cue_data
")
