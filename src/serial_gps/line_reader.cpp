/*
 * Cuts a byte stream into lines, asking the source for more only when the buffer is used up. A
 * call gathers the pieces of a line over several reads until the line feed turns up, and bytes
 * after it stay buffered for the next call. The discarding state outlives a call, so one over-long
 * line can be reported several times.
 */
#include "serial_gps/line_reader.hpp"

#include <algorithm>

#include "app/utf8.hpp"

namespace qv::serial_gps {

bool LineReader::fill(ReadOutcome& outcome) {
  outcome = source_(buffer_.data(), buffer_.size());
  if (outcome.kind != ReadOutcome::kData)
    return false;
  begin_ = 0;
  // The limit keeps end_ inside the buffer whatever count the source reports.
  end_ = std::min(outcome.bytes, buffer_.size());
  return true;
}

LineReader::Status LineReader::read_line(std::string& line, std::string& error) {
  line.clear();
  for (;;) {
    if (begin_ == end_) {
      ReadOutcome outcome;
      if (!fill(outcome)) {
        switch (outcome.kind) {
          case ReadOutcome::kTimeout:
            // The unfinished line is lost, an over-long one too: what follows the
            // silence begins a new line.
            discarding_ = false;
            discarded_ = 0;
            return kTimeout;
          case ReadOutcome::kError:
            error = std::move(outcome.error);
            return kError;
          default:
            break;
        }
        // End of stream: hand out what was read before it, once.
        if (line.empty())
          return kEnd;
        // Leaves the outer loop, so the unterminated tail still gets the UTF-8 check below.
        break;
      }
    }
    const char* first = buffer_.data() + begin_;
    const char* last = buffer_.data() + end_;
    const char* feed = std::find(first, last, '\n');
    std::size_t take = static_cast<std::size_t>(feed - first) + (feed != last ? 1 : 0);
    begin_ += take;
    if (discarding_) {
      if (feed != last) {
        discarding_ = false;
        discarded_ = 0;
        continue;
      }
      // The count restarts at 0 after a report, so dropping a full buffer of 8192 bytes gives one
      // kOverlong, not two.
      discarded_ += take;
      if (discarded_ >= kMaxLineBytes) {
        discarded_ = 0;
        return kOverlong;
      }
      continue;
    }
    // The line feed counts: 4096 bytes with it fit, 4097 do not. If it is already in this piece,
    // the line is fully consumed and no discarding starts.
    if (line.size() + take > kMaxLineBytes) {
      line.clear();
      discarding_ = feed == last;
      return kOverlong;
    }
    line.append(first, take);
    if (feed != last)
      break;
  }
  if (!is_valid_utf8(line)) {
    line.clear();
    error = "stream did not contain valid UTF-8";
    return kError;
  }
  return kLine;
}

}  // namespace qv::serial_gps
