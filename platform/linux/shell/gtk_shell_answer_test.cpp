// The stream a large answer is read from: parts of the body as the command's thread writes it,
// each read finished only after the loop's other waiting work, the way WebKit reads it (one
// read after the other, at its own high priority).
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/gtk_answer_deflate.h"
#include "shell/gtk_shell_internal.h"
#include "testing/pseudo_random_letters.h"

namespace talvero::platform::shell::gtk {
namespace {

constexpr gsize kRead = 8192;

struct Reader {
  GInputStream* stream = nullptr;
  std::vector<char> buffer = std::vector<char>(kRead);
  std::string got;
  bool done = false;
  bool failed = false;
  // Whether default-priority work queued before each read had run by the time it finished.
  bool others_first = true;
  bool other_ran = false;

  void next() {
    other_ran = false;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) {
          static_cast<Reader*>(data)->other_ran = true;
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_input_stream_read_async(stream, buffer.data(), kRead, G_PRIORITY_HIGH, nullptr, read, this);
  }
  static void read(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Reader*>(data);
    gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
    self->others_first = self->others_first && self->other_ran;
    if (n <= 0) {
      self->failed = n < 0;
      self->done = true;
      return;
    }
    self->got.append(self->buffer.data(), static_cast<std::size_t>(n));
    self->next();
  }
};

// Reads one stream to its end on this thread's loop.
Reader read_to_end(GInputStream* stream) {
  Reader reader;
  reader.stream = stream;
  reader.next();
  while (!reader.done) g_main_context_iteration(nullptr, TRUE);
  g_object_unref(stream);
  // Nothing of the reads is left on the loop.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  return reader;
}

std::string text_of(std::size_t size) {
  std::string text;
  for (std::size_t i = 0; text.size() < size; ++i) text += std::to_string(i) + ",";
  text.resize(size);
  return text;
}

// Parts of `part` bytes until one comes short, as the page asks for them.
std::string read_parts(const std::shared_ptr<AnswerBody>& body, gsize part,
                       std::vector<std::size_t>& sizes) {
  std::string all;
  for (;;) {
    Reader reader = read_to_end(answer_stream_new(body, part));
    EXPECT_FALSE(reader.failed);
    EXPECT_TRUE(reader.others_first);
    sizes.push_back(reader.got.size());
    all += reader.got;
    if (reader.got.size() < part || reader.failed) return all;
  }
}

// Written on another thread while the parts are read, in pieces that end anywhere in a part;
// also when the text ends exactly at a part's end (then an empty part follows) and when it is
// empty.
TEST(GtkShellAnswerStream, PartsOfABodyBeingWrittenArriveWholeAndInOrder) {
  constexpr gsize kPart = 100'000;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{kPart},
                           std::size_t{3 * kPart}, std::size_t{3 * kPart + 7777}}) {
    SCOPED_TRACE(size);
    const std::string text = text_of(size);
    auto body = std::make_shared<AnswerBody>();
    std::thread writer([&] {
      for (std::size_t at = 0, piece = 1; at < text.size(); at += piece, piece = piece * 3 + 1) {
        body->add(text.substr(at, piece));
      }
      body->finish();
    });
    std::vector<std::size_t> sizes;
    std::string got = read_parts(body, kPart, sizes);
    writer.join();
    EXPECT_EQ(got, text);
    ASSERT_FALSE(sizes.empty());
    EXPECT_EQ(sizes.size(), size / kPart + 1);
    for (std::size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], kPart) << i;
    EXPECT_EQ(sizes.back(), size % kPart);
  }
}

// A whole answer already there is still read one turn of the loop at a time, after the loop's
// other work, not to its end at the reader's high priority.
TEST(GtkShellAnswerStream, AReadOfAWrittenBodyWaitsForTheLoopsOtherWork) {
  const std::string text = text_of(20 * kRead + 5);
  auto body = std::make_shared<AnswerBody>();
  body->add(text);
  body->finish();
  Reader reader = read_to_end(answer_stream_new(body, text.size() + 1));
  EXPECT_EQ(reader.got, text);
  EXPECT_TRUE(reader.others_first);
}

// A stream that was closed reads nothing more and says so.
TEST(GtkShellAnswerStream, AClosedStreamFailsItsReads) {
  auto body = std::make_shared<AnswerBody>();
  body->add("abc");
  body->finish();
  GInputStream* stream = answer_stream_new(body, 100);
  ASSERT_TRUE(g_input_stream_close(stream, nullptr, nullptr));
  Reader reader = read_to_end(stream);
  EXPECT_TRUE(reader.failed);
  EXPECT_EQ(reader.got, "");
}

// Parts are served one at a time, in order, each once: the next only after the one before was
// read whole, also when the text ends exactly at a part's end (an empty part follows). The body
// is spent once its end was read.
TEST(GtkShellAnswerStream, APartStartsOnlyOnceThePartBeforeWasReadWhole) {
  constexpr gsize kPart = 50'000;
  for (std::size_t size : {std::size_t{2 * kPart}, std::size_t{2 * kPart + 10}}) {
    SCOPED_TRACE(size);
    const std::string text = text_of(size);
    auto body = std::make_shared<AnswerBody>();
    body->add(text);
    body->finish();
    EXPECT_FALSE(body->begin_part(1));  // not the next one
    std::string got;
    for (std::size_t part = 0; part <= 2; ++part) {
      SCOPED_TRACE(part);
      EXPECT_FALSE(body->spent());
      ASSERT_TRUE(body->begin_part(part));
      EXPECT_FALSE(body->begin_part(part));      // once
      EXPECT_FALSE(body->begin_part(part + 1));  // while this one streams
      got += read_to_end(answer_stream_new(body, kPart)).got;
    }
    EXPECT_EQ(got, text);
    EXPECT_TRUE(body->spent());
  }
}

// A body has one reader at a time: a second read while one waits fails at once and leaves the
// first one its bytes.
TEST(GtkShellAnswerStream, ASecondReadWhileOneWaitsFailsAndTheFirstGetsItsBytes) {
  auto body = std::make_shared<AnswerBody>();
  Reader first, second;
  first.stream = answer_stream_new(body, 100);
  second.stream = answer_stream_new(body, 100);
  first.next();
  second.next();
  while (!second.done) g_main_context_iteration(nullptr, TRUE);
  EXPECT_TRUE(second.failed);
  EXPECT_FALSE(first.done);
  body->add("abc");
  body->finish();
  while (!first.done) g_main_context_iteration(nullptr, TRUE);
  EXPECT_FALSE(first.failed);
  EXPECT_EQ(first.got, "abc");
  g_object_unref(first.stream);
  g_object_unref(second.stream);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// Writing that fails part-way fails the read that waits for more, every later read and every
// later part: the page's fetch fails instead of waiting for ever.
TEST(GtkShellAnswerStream, ABodyWhoseWritingFailedFailsItsReads) {
  auto body = std::make_shared<AnswerBody>();
  body->add("abc");
  ASSERT_TRUE(body->begin_part(0));
  Reader reader;
  reader.stream = answer_stream_new(body, 100);
  reader.next();
  while (reader.got.empty()) g_main_context_iteration(nullptr, TRUE);
  body->fail();
  while (!reader.done) g_main_context_iteration(nullptr, TRUE);
  EXPECT_TRUE(reader.failed);
  EXPECT_EQ(reader.got, "abc");
  g_object_unref(reader.stream);
  EXPECT_TRUE(body->spent());
  EXPECT_FALSE(body->begin_part(1));
  EXPECT_TRUE(read_to_end(answer_stream_new(body, 100)).failed);
}

// Raw inflate, as the page's DecompressionStream("deflate-raw") reads; nullopt when the bytes
// are no whole stream.
std::optional<std::string> inflated(const std::string& bytes) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  std::string text;
  int result = Z_OK;
  while (result == Z_OK) {
    char out[16384];
    z.next_out = reinterpret_cast<Bytef*>(out);
    z.avail_out = sizeof out;
    result = inflate(&z, Z_NO_FLUSH);
    text.append(out, sizeof out - z.avail_out);
  }
  bool whole = result == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return whole ? std::optional(text) : std::nullopt;
}

// What the command's thread deflates in pieces of any size is the text again when the page
// inflates the parts it read, for text that shrinks much, little or not at all, with parts
// ending anywhere in the stream.
TEST(GtkShellAnswerDeflater, TheBodyInflatesToTheTextWritten) {
  for (const std::string& text :
       {std::string(), std::string("{}"), text_of(3'000'000),
        talvero::testing::pseudo_random_letters(900'000), std::string(5'000'000, ' ')}) {
    SCOPED_TRACE(text.size());
    auto body = std::make_shared<AnswerBody>();
    std::thread writer([&] {
      AnswerDeflater deflater(body);
      for (std::size_t at = 0, piece = 1; at < text.size(); at += piece, piece = piece * 3 + 1) {
        deflater.add(std::string_view(text).substr(at, piece));
      }
      deflater.finish();
    });
    std::vector<std::size_t> sizes;
    std::string bytes = read_parts(body, 100'000, sizes);
    writer.join();
    EXPECT_LT(bytes.size(), text.size() + 1024);
    EXPECT_EQ(inflated(bytes), text);
  }
}

}  // namespace
}  // namespace talvero::platform::shell::gtk
