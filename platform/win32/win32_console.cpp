/*
 * Converts wmain's arguments to UTF-8 and builds output streams over the standard handles. A
 * stream gathers text until it is flushed or destroyed, then sends it as UTF-16 to a console or as
 * unchanged bytes to anything else. Gathering also keeps together a multi-byte character that was
 * written in pieces between two flushes.
 */
#include "talvero/platform/win32_console.h"

#include <windows.h>

#include <streambuf>

#include "utf16.h"

namespace talvero::platform {

namespace {

// Collects the text and writes it all at each sync.
class StdHandleBuffer : public std::streambuf {
 public:
  explicit StdHandleBuffer(HANDLE handle) : handle_(handle) {
    DWORD mode = 0;
    // GetConsoleMode succeeds only on a console, so its result picks the route; a pipe, a file or
    // a missing handle takes the byte route.
    console_ = handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
  }
  ~StdHandleBuffer() override { sync(); }

 protected:
  // The buffer sets no put area, so single characters arrive here; eof adds nothing and still
  // counts as success.
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) pending_ += traits_type::to_char_type(c);
    return traits_type::not_eof(c);
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    pending_.append(s, static_cast<std::size_t>(n));
    return n;
  }

  int sync() override {
    if (pending_.empty()) return 0;
    bool written = console_ ? write_console() : write_bytes();
    // Cleared even after a failed write, so refused text is dropped, not sent again at the next
    // flush.
    pending_.clear();
    return written ? 0 : -1;
  }

 private:
  bool write_bytes() {
    return write_all(pending_.data(), pending_.size(), [this](const char* data, DWORD size) {
      DWORD written = 0;
      return WriteFile(handle_, data, size, &written, nullptr) ? written : 0;
    });
  }

  bool write_console() {
    std::wstring text = win32::to_wide(pending_);
    return write_all(text.data(), text.size(), [this](const wchar_t* data, DWORD size) {
      DWORD written = 0;
      return WriteConsoleW(handle_, data, size, &written, nullptr) ? written : 0;
    });
  }

  // `write` takes what it can and answers how much that was, 0 on failure.
  template <typename Char, typename Write>
  static bool write_all(const Char* data, std::size_t left, Write write) {
    while (left > 0) {
      DWORD written = write(data, static_cast<DWORD>(left));
      // No progress counts as failure; without this check a handle that takes nothing would loop
      // forever.
      if (written == 0) return false;
      // A partial write goes on where it stopped: with 10 units left and 4 taken, the next call
      // gets the last 6.
      data += written;
      left -= written;
    }
    return true;
  }

  HANDLE handle_;
  bool console_ = false;
  std::string pending_;
};

class StdHandleStream : public std::ostream {
 public:
  // The ostream base is built before buffer_, so it starts with a null buffer; the rdbuf call in
  // the body attaches the real one and clears the badbit the null one set.
  explicit StdHandleStream(HANDLE handle) : std::ostream(nullptr), buffer_(handle) {
    rdbuf(&buffer_);
  }

 private:
  StdHandleBuffer buffer_;
};

}  // namespace

std::vector<std::string> utf8_arguments(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) args.push_back(win32::to_utf8(argv[i]));
  return args;
}

std::unique_ptr<std::ostream> make_std_handle_stream(unsigned long std_handle) {
  return std::make_unique<StdHandleStream>(GetStdHandle(std_handle));
}

}  // namespace talvero::platform
