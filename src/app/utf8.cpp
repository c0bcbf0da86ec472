/*
 * Validates UTF-8 in one pass: the lead byte fixes the length and the range of the second byte,
 * and later bytes need only be continuations.
 */
#include "app/utf8.hpp"

namespace qv {

bool is_valid_utf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int length;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    // C0 and C1 could only start overlong forms of ASCII, so they fall through to the rejection.
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0)
        lo = 0xA0;  // overlong
      if (c == 0xED)
        hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0)
        lo = 0x90;  // overlong
      if (c == 0xF4)
        hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    // Checked before p[1] is read, so a sequence cut off at the end fails without reading past it.
    if (end - p < length)
      return false;
    if (p[1] < lo || p[1] > hi)
      return false;
    for (int i = 2; i < length; ++i) {
      if ((p[i] & 0xC0) != 0x80)
        return false;
    }
    p += length;
  }
  return true;
}

}  // namespace qv
