/*
 * Checks how a Range header and a body size become one answer: the whole body, one part of it, or
 * unsatisfiable. Both ends of a part are inclusive offsets.
 */
#include "app/byte_range.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(ByteRange, OneRangeAtMost) {
  using Kind = ByteRangeAnswer::Kind;
  struct Case {
    const char* header;
    std::size_t size;
    Kind kind;
    std::size_t first, last;
  };
  // A suffix range counts from the end: bytes=-5 of 100 starts at 100 - 5 = 95 and ends at 99, and
  // bytes=-500 is cut to 0-99. Two ranges are unsatisfiable even when each would fit alone.
  const Case cases[] = {
      {"", 100, Kind::whole, 0, 0},
      {"bytes=0-5", 100, Kind::part, 0, 5},
      {"Bytes = 0-5", 100, Kind::whole, 0, 0},    // not the bytes unit as written
      {"bytes=90-200", 100, Kind::part, 90, 99},  // the end is cut to the body
      {"bytes=90-", 100, Kind::part, 90, 99},
      {"bytes=-5", 100, Kind::part, 95, 99},
      {"bytes=-500", 100, Kind::part, 0, 99},
      {"bytes=0-5,", 100, Kind::part, 0, 5},  // an empty list element counts for nothing
      {"bytes=100-", 100, Kind::unsatisfiable, 0, 0},
      {"bytes=-0", 100, Kind::unsatisfiable, 0, 0},
      {"bytes=0-", 0, Kind::unsatisfiable, 0, 0},
      {"bytes=0-,0-", 100, Kind::unsatisfiable, 0, 0},
      {"bytes=0-1, 5-6", 100, Kind::unsatisfiable, 0, 0},
      {"bytes=5-2", 100, Kind::whole, 0, 0},  // unreadable headers are ignored
      {"bytes=a-b", 100, Kind::whole, 0, 0},
      {"items=0-5", 100, Kind::whole, 0, 0},
      {"bytes=99999999999999999999999-", 100, Kind::whole, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    const auto a = answer_byte_range(c.header, c.size);
    EXPECT_EQ(a.kind, c.kind);
    // The offsets have a meaning only for a part, so the zeros in other rows are not compared.
    if (c.kind == Kind::part) {
      EXPECT_EQ(a.first, c.first);
      EXPECT_EQ(a.last, c.last);
    }
  }
}

}  // namespace
}  // namespace qv
