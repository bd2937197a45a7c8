// A large bridge answer's text deflated on its way into its body. WebKit reads a URI scheme's
// body in reads of 8 KiB, each a turn of the loop and a message to the web process: for an
// answer of megabytes that transfer costs more than everything else, and the JSON of a history
// shrinks several times over. The page inflates it with its own DecompressionStream.
#pragma once

#include <zlib.h>

#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/gtk_answer_body.h"

namespace talvero::platform::shell::gtk {

// Raw deflate (no zlib or gzip frame: "deflate-raw" to the page) at its fastest level: the
// command's thread writes and deflates while the page already reads what came before.
class AnswerDeflater {
 public:
  explicit AnswerDeflater(std::shared_ptr<AnswerBody> body) : body_(std::move(body)) {
    if (deflateInit2(&z_, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::bad_alloc();
    }
  }
  ~AnswerDeflater() { deflateEnd(&z_); }
  AnswerDeflater(const AnswerDeflater&) = delete;
  AnswerDeflater& operator=(const AnswerDeflater&) = delete;

  void add(std::string_view text) { run(text, Z_NO_FLUSH); }
  // Ends the stream and the body.
  void finish() {
    run({}, Z_FINISH);
    if (!out_.empty()) hand_on(std::move(out_));
    body_->finish();
  }

  // From now on a copy of each piece handed to the body is kept, for `kept()`.
  void keep_pieces() { keeping_ = true; }
  std::vector<std::string> kept() { return std::exchange(kept_, {}); }

 private:
  static constexpr std::size_t kOut = 64 * 1024;

  void run(std::string_view text, int flush) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z_.avail_in = static_cast<uInt>(text.size());
    for (;;) {
      if (out_.size() == kOut) hand_on(std::exchange(out_, {}));
      std::size_t had = out_.size();
      out_.resize(kOut);
      z_.next_out = reinterpret_cast<Bytef*>(out_.data() + had);
      z_.avail_out = static_cast<uInt>(kOut - had);
      int result = deflate(&z_, flush);
      out_.resize(kOut - z_.avail_out);
      // Done with this input when deflate left room in the output: it took all it could.
      if (result == Z_STREAM_END || (flush == Z_NO_FLUSH && z_.avail_out != 0)) return;
    }
  }

  void hand_on(std::string piece) {
    if (keeping_) kept_.push_back(piece);
    body_->add(std::move(piece));
  }

  z_stream z_{};
  std::shared_ptr<AnswerBody> body_;
  std::string out_;
  bool keeping_ = false;
  std::vector<std::string> kept_;
};

}  // namespace talvero::platform::shell::gtk
