// The stream the engine reads scheme responses from: whatever the body and however it is
// read, the reader gets exactly the body's bytes, in order, then the end; a read is never
// answered before the call that asked for it has returned to the main loop, unless it was
// asked from inside an earlier read's callback; and a long chain of reads, each asked from
// the previous one's callback as the engine does, neither overflows the stack nor stalls.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "platform/gtk/scheme_body_stream.h"

namespace orvel {
namespace {

std::string random_bytes(std::size_t n) {
  std::mt19937 gen(static_cast<unsigned>(n));
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Reads the stream to its end the way the engine does: one asynchronous read of `piece`
// bytes, the next one asked for from inside the previous one's callback.
struct ChainReader {
  ChainReader(GInputStream* s, std::size_t p) : stream(s), piece(p) {}
  GInputStream* stream;
  std::size_t piece;
  std::string buffer;
  std::string got;
  std::size_t largest = 0;  // the most bytes one read was answered with
  bool done = false;
  GError* error = nullptr;
  bool in_read_call = false;     // inside g_input_stream_read_async, called from outside
  bool answered_inside = false;  // a read from outside was answered before it returned

  void start() {
    buffer.resize(piece);
    in_read_call = true;
    next();
    in_read_call = false;
  }
  void next() {
    g_input_stream_read_async(stream, buffer.data(), buffer.size(), G_PRIORITY_DEFAULT, nullptr,
                              read_cb, this);
  }
  static void read_cb(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<ChainReader*>(data);
    if (self->in_read_call) self->answered_inside = true;
    gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &self->error);
    if (n <= 0) {
      self->done = true;
      return;
    }
    self->got.append(self->buffer.data(), static_cast<std::size_t>(n));
    self->largest = std::max(self->largest, static_cast<std::size_t>(n));
    self->next();
  }
};

// An open file as the fs plug-in answers with: it hands out at most `most` bytes per read (a
// file read may return less than asked) and fails once `fail_at` bytes have been read.
class PieceFile final : public ReadableFile {
 public:
  PieceFile(std::string content, std::size_t most, std::size_t fail_at = SIZE_MAX)
      : content_(std::move(content)), most_(most), fail_at_(fail_at) {}
  std::uint64_t size() const override { return content_.size(); }
  Result<std::size_t> read(char* buffer, std::size_t count) override {
    if (offset_ >= fail_at_) return MakeError("read /x: Input/output error");
    std::size_t n = std::min({count, most_, content_.size() - offset_, fail_at_ - offset_});
    std::memcpy(buffer, content_.data() + offset_, n);
    offset_ += n;
    return n;
  }

 private:
  std::string content_;
  std::size_t most_;
  std::size_t fail_at_;
  std::size_t offset_ = 0;
};

void run_until(const bool& flag) {
  while (!flag) g_main_context_iteration(nullptr, TRUE);
}

struct BodyCase {
  const char* name;
  std::size_t size;
  std::size_t piece;
};

class SchemeBodyStreamReads : public ::testing::TestWithParam<BodyCase> {};

TEST_P(SchemeBodyStreamReads, TheReaderGetsExactlyTheBodyThenTheEnd) {
  const BodyCase& c = GetParam();
  const std::string body = random_bytes(c.size);
  // The body held whole, and the same body as an open file read as the engine asks (in
  // uneven pieces, as a file may answer).
  for (bool from_file : {false, true}) {
    SCOPED_TRACE(from_file ? "from a file" : "held whole");
    GInputStream* stream =
        from_file ? scheme_body_stream_new_from_file(std::make_shared<PieceFile>(body, 100003))
                  : scheme_body_stream_new(body);
    ChainReader reader(stream, c.piece);
    reader.start();
    EXPECT_FALSE(reader.answered_inside) << "the first read was answered before it returned";
    run_until(reader.done);
    EXPECT_EQ(reader.error, nullptr);
    EXPECT_EQ(reader.got.size(), body.size());
    EXPECT_TRUE(reader.got == body) << "the bytes differ";
    g_object_unref(stream);
  }
}

TEST(SchemeBodyStream, AFileThatFailsToReadFailsTheStreamAfterWhatItGave) {
  const std::string body = random_bytes(1000000);
  GInputStream* stream =
      scheme_body_stream_new_from_file(std::make_shared<PieceFile>(body, 65536, 300000));
  ChainReader reader(stream, 8192);
  reader.start();
  run_until(reader.done);
  ASSERT_NE(reader.error, nullptr);
  EXPECT_NE(std::string(reader.error->message).find("Input/output error"), std::string::npos);
  EXPECT_TRUE(reader.got == body.substr(0, 300000));
  g_error_free(reader.error);
  g_object_unref(stream);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, SchemeBodyStreamReads,
    ::testing::Values(BodyCase{"empty", 0, 8192}, BodyCase{"one_byte", 1, 8192},
                      BodyCase{"one_piece_exactly", 8192, 8192},
                      BodyCase{"one_byte_more_than_a_piece", 8193, 8192},
                      BodyCase{"odd_size_odd_pieces", 1000003, 4099},
                      // Far more pieces in a row than any nesting limit: the chain must
                      // come back to the main loop on the way, not grow the stack.
                      BodyCase{"sixteen_mib_in_small_pieces", 16u << 20, 8192},
                      BodyCase{"one_byte_pieces", 300000, 1}),
    [](const ::testing::TestParamInfo<BodyCase>& info) { return std::string(info.param.name); });

// Pieces of 4 KiB or more cross to the page's process through shared memory, at several
// times the cost of smaller ones: a read of the engine's size gets a smaller piece.
TEST(SchemeBodyStream, AnEngineSizedReadIsAnsweredUnderFourKiB) {
  const std::string body = random_bytes(100000);
  GInputStream* stream = scheme_body_stream_new(body);
  ChainReader reader(stream, 8192);
  reader.start();
  run_until(reader.done);
  EXPECT_TRUE(reader.got == body);
  EXPECT_LT(reader.largest, 4096u);
  EXPECT_GE(reader.largest, 3072u) << "pieces far smaller than needed cost a message each";
  g_object_unref(stream);
}

TEST(SchemeBodyStream, ReadsAnsweredSynchronouslyKeepTheirOrderWithPlainReads) {
  const std::string body = random_bytes(100000);
  GInputStream* stream = scheme_body_stream_new(body);
  std::string first(30000, '\0');
  gsize n = 0;
  ASSERT_TRUE(g_input_stream_read_all(stream, first.data(), first.size(), &n, nullptr, nullptr));
  ASSERT_EQ(n, first.size());
  ChainReader rest(stream, 7777);
  rest.start();
  run_until(rest.done);
  EXPECT_TRUE(first + rest.got == body);
  g_object_unref(stream);
}

TEST(SchemeBodyStream, ACancelledReadFailsAsCancelled) {
  GInputStream* stream = scheme_body_stream_new(random_bytes(5000));
  GCancellable* cancellable = g_cancellable_new();
  g_cancellable_cancel(cancellable);
  struct Outcome {
    bool done = false;
    gssize n = 0;
    GError* error = nullptr;
  } outcome;
  char buf[100];
  g_input_stream_read_async(
      stream, buf, sizeof buf, G_PRIORITY_DEFAULT, cancellable,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Outcome*>(data);
        o->n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &o->error);
        o->done = true;
      },
      &outcome);
  run_until(outcome.done);
  EXPECT_EQ(outcome.n, -1);
  ASSERT_NE(outcome.error, nullptr);
  EXPECT_TRUE(g_error_matches(outcome.error, G_IO_ERROR, G_IO_ERROR_CANCELLED));
  g_error_free(outcome.error);
  g_object_unref(cancellable);
  g_object_unref(stream);
}

}  // namespace
}  // namespace orvel
