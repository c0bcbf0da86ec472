#pragma once

// Buffered line reads over a byte source with a read time-out (the serial port).
// A line ends with its line feed, which it keeps. Lines must be UTF-8. A line longer
// than kMaxLineBytes (NMEA allows 82 characters) is dropped up to its line feed
// instead of being kept without bound; the caller is told each time another
// kMaxLineBytes have been dropped, so a receiver that never sends a line feed cannot
// keep the reader from testing its stop signal.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace qv::serial_gps {

inline constexpr std::size_t kReaderBufferBytes = 8192;
inline constexpr std::size_t kMaxLineBytes = 4096;

// What one read of the byte source gave.
struct ReadOutcome {
  enum Kind { kData, kTimeout, kEnd, kError };
  Kind kind = kData;
  std::size_t bytes = 0;  // kData: how many bytes were stored, at least 1
  std::string error;      // kError: the system's text
};

// Reads up to `capacity` bytes into `buffer`, waiting up to the source's time-out.
using ByteSource = std::function<ReadOutcome(char* buffer, std::size_t capacity)>;

class LineReader {
 public:
  enum Status {
    kLine,      // `line` holds one line (with its line feed unless the stream ended)
    kTimeout,   // no byte within the time-out; bytes of an unfinished line are lost
    kEnd,       // end of stream with no bytes pending
    kError,     // read error or a line that is not UTF-8; `error` holds the text
    kOverlong,  // another kMaxLineBytes of an over-long line were dropped
  };

  explicit LineReader(ByteSource source)
      : source_(std::move(source)), buffer_(kReaderBufferBytes) {}

  // Empties `line` first; its storage is reused from call to call.
  Status read_line(std::string& line, std::string& error);

 private:
  bool fill(ReadOutcome& outcome);

  ByteSource source_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0, end_ = 0;  // unread bytes are buffer_[begin_, end_)
  bool discarding_ = false;          // inside an over-long line, until its line feed
  std::size_t discarded_ = 0;        // bytes dropped since the last kOverlong
};

}  // namespace qv::serial_gps
