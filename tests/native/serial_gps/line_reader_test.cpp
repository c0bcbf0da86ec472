#include "serial_gps/line_reader.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace qv::serial_gps {
namespace {

// A byte source that plays back a script: data chunks, time-outs, errors, then end.
struct Script {
  std::deque<ReadOutcome> steps;
  std::deque<std::string> data;

  Script& bytes(std::string text) {
    steps.push_back({ReadOutcome::kData, text.size(), {}});
    data.push_back(std::move(text));
    return *this;
  }
  Script& timeout() {
    steps.push_back({ReadOutcome::kTimeout, 0, {}});
    return *this;
  }
  Script& error(std::string text) {
    steps.push_back({ReadOutcome::kError, 0, std::move(text)});
    return *this;
  }

  ByteSource source() {
    return [this](char* buffer, std::size_t capacity) {
      if (steps.empty())
        return ReadOutcome{ReadOutcome::kEnd, 0, {}};
      ReadOutcome step = steps.front();
      steps.pop_front();
      if (step.kind == ReadOutcome::kData) {
        std::string& text = data.front();
        std::size_t n = std::min(capacity, text.size());
        std::memcpy(buffer, text.data(), n);
        if (n < text.size()) {  // the rest comes with the next read
          text.erase(0, n);
          steps.push_front({ReadOutcome::kData, text.size(), {}});
        } else {
          data.pop_front();
        }
        step.bytes = n;
      }
      return step;
    };
  }
};

// Reads until end of stream; each result as "L:<line>", "T", "E:<error>" or "O".
std::vector<std::string> read_all(Script& script) {
  LineReader reader(script.source());
  std::vector<std::string> out;
  std::string line, error;
  for (;;) {
    switch (reader.read_line(line, error)) {
      case LineReader::kLine:
        out.push_back("L:" + line);
        break;
      case LineReader::kTimeout:
        out.push_back("T");
        break;
      case LineReader::kError:
        out.push_back("E:" + error);
        break;
      case LineReader::kOverlong:
        out.push_back("O");
        break;
      case LineReader::kEnd:
        return out;
    }
  }
}

using Lines = std::vector<std::string>;

TEST(LineReader, SplitsAtLineFeedsAcrossChunks) {
  Script s;
  s.bytes("$A,1\r\n$B").bytes(",2\r\r\n").bytes("$C\n$D,tail");
  EXPECT_EQ(read_all(s), (Lines{"L:$A,1\r\n", "L:$B,2\r\r\n", "L:$C\n", "L:$D,tail"}));
}

TEST(LineReader, TimeoutLosesTheUnfinishedLine) {
  Script s;
  s.bytes("$A,par").timeout().bytes("tial\n$B\n");
  EXPECT_EQ(read_all(s), (Lines{"T", "L:tial\n", "L:$B\n"}));
  // Also an over-long one: the first line after the silence is kept whole.
  Script t;
  t.bytes(std::string(kMaxLineBytes + 1, 'x')).timeout().bytes("$B\n");
  EXPECT_EQ(read_all(t), (Lines{"O", "T", "L:$B\n"}));
}

TEST(LineReader, ErrorsArePassedOn) {
  Script s;
  s.bytes("$A\n").error("Input/output error (os error 5)").bytes("\xC3\x28\n").bytes("$B\n");
  EXPECT_EQ(read_all(s), (Lines{"L:$A\n", "E:Input/output error (os error 5)",
                                "E:stream did not contain valid UTF-8", "L:$B\n"}));
}

TEST(LineReader, OverlongLinesAreDroppedUpToTheirLineFeed) {
  // One line of 3 x kMaxLineBytes without a line feed, in small chunks, then a good line.
  Script s;
  std::string chunk(512, 'x');
  for (std::size_t sent = 0; sent < 3 * kMaxLineBytes; sent += chunk.size())
    s.bytes(chunk);
  s.bytes("yy\n$GOOD\n");
  Lines got = read_all(s);
  // The drop is reported again after each further kMaxLineBytes, so a caller gets
  // control back while the line lasts; the line after the line feed is intact.
  EXPECT_EQ(got, (Lines{"O", "O", "L:$GOOD\n"}));

  // Within one chunk: the long line goes, the next stays.
  Script t;
  t.bytes(std::string(kMaxLineBytes, 'z') + "\n$NEXT\n");
  EXPECT_EQ(read_all(t), (Lines{"O", "L:$NEXT\n"}));
  // A line of exactly the limit is kept.
  Script u;
  u.bytes(std::string(kMaxLineBytes - 1, 'w') + "\n");
  EXPECT_EQ(read_all(u).at(0).size(), 2 + kMaxLineBytes);
}

}  // namespace
}  // namespace qv::serial_gps
