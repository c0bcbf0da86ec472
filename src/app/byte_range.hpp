#pragma once

// How a file's answer takes a Range header: at most one byte range is served. Many
// ranges would let a short request ask for the same bytes over and over (each range
// answered as a part of its own), so any list of more than one is refused.

#include <cstddef>
#include <string_view>

namespace qv {

struct ByteRangeAnswer {
  enum class Kind {
    whole,          // no usable header: the whole body, 200
    part,           // bytes first..last (inclusive, within the body), 206
    unsatisfiable,  // more than one range, or one outside the body: 416
  };
  Kind kind = Kind::whole;
  std::size_t first = 0;
  std::size_t last = 0;
};

// The answer for a body of `size` bytes to the Range header `header` (empty when
// absent). A header that is not a "bytes=" range is ignored, as HTTP allows.
ByteRangeAnswer answer_byte_range(std::string_view header, std::size_t size);

}  // namespace qv
