/*
 * Runs read_sidecar_output on a real pipe in its own thread and compares the messages it sends.
 * read_all writes the pieces, closes the write end, joins the thread and then drains the channel,
 * so the expected lists hold the complete output in order. The last test drives the pipe by hand,
 * because there the receiver must vanish while the pipe stays open.
 */
#include "talvero/engine/sidecar/sidecar_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace talvero::engine {
namespace {

using platform::UniqueFd;
using Kind = SidecarMessage::Kind;

struct Pipe {
  UniqueFd read_end, write_end;
  Pipe() {
    int fds[2];
    // Close-on-exec keeps a child process from inheriting the write end, which would hold back the
    // end of the stream. EXPECT is used because ASSERT returns from the function, which a
    // constructor does not allow.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
  void write(const std::string& bytes) {
    // A failed ASSERT leaves only this method; the calling test goes on.
    ASSERT_EQ(::write(write_end.get(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }
};

// Everything the reader sends for the bytes, written in the given pieces.
std::vector<SidecarMessage> read_all(const std::vector<std::string>& pieces,
                                     std::size_t max_line = kMaxSidecarLine) {
  Pipe pipe;
  auto [sender, receiver] = make_channel<SidecarMessage>();
  // The thread takes over the read end and the sender, so both are gone once it is joined and the
  // receiving loop below can end.
  std::thread reader([&, fd = std::move(pipe.read_end), tx = std::move(sender)]() mutable {
    read_sidecar_output(std::move(fd), std::move(tx), max_line);
  });
  for (const auto& piece : pieces) pipe.write(piece);
  // Signals the end of the stream; without it the reader would wait for more input and the join
  // would hang.
  pipe.write_end.reset();
  reader.join();
  std::vector<SidecarMessage> out;
  while (auto m = receiver.recv()) out.push_back(*m);
  return out;
}

TEST(SidecarReaderTest, SendsEachLineWithItsLineFeedThenEof) {
  // Longer than the reader's 8192-byte buffer, so the line has to be put together from several
  // reads.
  const std::string long_line(20000, 'x');
  EXPECT_EQ(read_all({"{\"a\":1}\n\n  padded \r\n", "split ", "line\n", long_line + "\n", "tail"}),
            (std::vector<SidecarMessage>{{Kind::kLine, "{\"a\":1}\n"},
                                         {Kind::kLine, "\n"},
                                         {Kind::kLine, "  padded \r\n"},
                                         {Kind::kLine, "split line\n"},
                                         {Kind::kLine, long_line + "\n"},
                                         {Kind::kLine, "tail"},
                                         {Kind::kError, "EOF"}}));
  EXPECT_EQ(read_all({}), (std::vector<SidecarMessage>{{Kind::kError, "EOF"}}));
}

// A line past the limit is dropped once, as soon as it passes it, whatever its pieces; the lines
// after its line feed come through.
TEST(SidecarReaderTest, ALineOverTheLimitIsDroppedAndReadingGoesOn) {
  // The limit counts the line feed: the first line is exactly 16 bytes with it and passes. The
  // next reaches 20 bytes with its second piece, and its remaining pieces add no second message.
  const SidecarMessage dropped{Kind::kDropped, "an output line longer than 16 bytes"};
  EXPECT_EQ(read_all({"exactly 16 byte\n", std::string(10, 'x'), std::string(10, 'x'),
                      std::string(30, 'x'), "x\nafter\n"},
                     16),
            (std::vector<SidecarMessage>{{Kind::kLine, "exactly 16 byte\n"},
                                         dropped,
                                         {Kind::kLine, "after\n"},
                                         {Kind::kError, "EOF"}}));
  // The 40 trailing bytes have no line feed, yet they are reported as dropped before EOF and not
  // sent as a last line.
  EXPECT_EQ(read_all({"short\n" + std::string(17, 'y') + "\nnext\n" + std::string(40, 'z')}, 16),
            (std::vector<SidecarMessage>{{Kind::kLine, "short\n"},
                                         dropped,
                                         {Kind::kLine, "next\n"},
                                         dropped,
                                         {Kind::kError, "EOF"}}));
}

// The error is the final message: neither the later line nor an EOF follows it.
TEST(SidecarReaderTest, InvalidUtf8EndsTheReadingWithAnError) {
  const SidecarMessage not_utf8{Kind::kError, "stream did not contain valid UTF-8"};
  EXPECT_EQ(read_all({"Grüße\n", "{\"text\":\"\xff\xfe\"}\n", "after\n"}),
            (std::vector<SidecarMessage>{{Kind::kLine, "Grüße\n"}, not_utf8}));
  // 0xC3 opens a two-byte character that the end of the stream cuts off.
  EXPECT_EQ(read_all({"cut \xC3"}), (std::vector<SidecarMessage>{not_utf8}));
}

TEST(SidecarReaderTest, StopsOnceTheReceiverIsGone) {
  Pipe pipe;
  auto [sender, receiver] = make_channel<SidecarMessage>();
  std::thread reader([fd = std::move(pipe.read_end), tx = std::move(sender)]() mutable {
    read_sidecar_output(std::move(fd), std::move(tx));
  });
  { auto gone = std::move(receiver); }
  // The receiver is already destroyed, so sending this line fails and the reader returns.
  pipe.write("first\n");
  reader.join();  // returns although the write end stays open
  pipe.write_end.reset();
}

}  // namespace
}  // namespace talvero::engine
