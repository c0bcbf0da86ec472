/*
 * Trims Unicode white space from UTF-8 text and turns number text into values, returning no value
 * when the text breaks the grammar. The number readers take the whole view, so a blank at either
 * end makes them fail and a caller that allows blanks trims first. read_f64 checks the grammar
 * itself, leaves the rounding to from_chars and turns to magnitude_estimate only on a range error.
 * The integer readers test their limit after each digit, so their running values cannot overflow.
 */
#include "app/number_text.hpp"

#include <array>
#include <charconv>
#include <limits>

namespace qv {
namespace {

// UTF-8 encodings of the non-ASCII White_Space characters.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

bool is_ascii_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Length of the white-space character at the front (or back) of `text`, 0 if none.
template <typename Match>
std::size_t space_length(std::string_view text, Match match) {
  // Entries are whole two- or three-byte sequences, so a match on valid UTF-8 never leaves half a
  // character behind.
  for (std::string_view w : kWideSpaces) {
    if (match(text, w))
      return w.size();
  }
  return 0;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// `lower` must already be lower case: only the ASCII letters of `a` are folded.
bool equals_ignore_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i])
      return false;
  }
  return true;
}

// Decimal exponent of the leading significant digit, used only to tell overflow
// from underflow when the exact reading is out of range.
long magnitude_estimate(std::string_view mantissa, long exponent) {
  std::size_t point = mantissa.find('.');
  std::string_view whole = mantissa.substr(0, point);
  std::size_t first = whole.find_first_not_of('0');
  // "123.4" with exponent 400 gives 3 - 0 - 1 + 400 = 402, so too large.
  if (first != std::string_view::npos)
    return static_cast<long>(whole.size() - first) - 1 + exponent;
  std::string_view fraction = point == std::string_view::npos ? "" : mantissa.substr(point + 1);
  std::size_t nonzero = fraction.find_first_not_of('0');
  if (nonzero == std::string_view::npos)
    return std::numeric_limits<long>::min();  // the value is zero
  // "0.001" with exponent -400 gives -2 - 1 - 400 = -403, so too small.
  return -static_cast<long>(nonzero) - 1 + exponent;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) noexcept {
  auto front = [](std::string_view t, std::string_view w) { return t.starts_with(w); };
  auto back = [](std::string_view t, std::string_view w) { return t.ends_with(w); };
  for (;;) {
    // Both kinds are tried at each step because ASCII and wider spaces may alternate; empty text
    // matches neither and ends the loop.
    if (!text.empty() && is_ascii_space(text.front())) {
      text.remove_prefix(1);
    } else if (std::size_t n = space_length(text, front)) {
      text.remove_prefix(n);
    } else {
      break;
    }
  }
  for (;;) {
    if (!text.empty() && is_ascii_space(text.back())) {
      text.remove_suffix(1);
    } else if (std::size_t n = space_length(text, back)) {
      text.remove_suffix(n);
    } else {
      break;
    }
  }
  return text;
}

std::optional<double> read_f64(std::string_view text) noexcept {
  bool negative = false;
  // from_chars refuses a leading '+', so the sign is taken off here; a second sign then fails for
  // want of a digit.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  double value = 0;
  if (equals_ignore_case(text, "inf") || equals_ignore_case(text, "infinity")) {
    value = std::numeric_limits<double>::infinity();
  } else if (equals_ignore_case(text, "nan")) {
    value = std::numeric_limits<double>::quiet_NaN();
  } else {
    // Validate the grammar first: from_chars alone would take "nan(...)" and hex-free
    // forms we do not allow, and stops silently at trailing bytes.
    std::size_t i = 0;
    std::size_t digits = 0;
    while (i < text.size() && is_digit(text[i])) {
      ++i;
      ++digits;
    }
    if (i < text.size() && text[i] == '.') {
      ++i;
      while (i < text.size() && is_digit(text[i])) {
        ++i;
        ++digits;
      }
    }
    // "5." and ".5" pass with one digit each; "." stops here.
    if (digits == 0)
      return std::nullopt;
    std::string_view mantissa = text.substr(0, i);
    long exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
      ++i;
      bool exp_negative = false;
      if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        exp_negative = text[i] == '-';
        ++i;
      }
      std::size_t exp_digits = 0;
      while (i < text.size() && is_digit(text[i])) {
        // Further digits are read but not added, so the exponent stays at or below 999999 and
        // cannot overflow.
        if (exponent < 100000)
          exponent = exponent * 10 + (text[i] - '0');
        ++i;
        ++exp_digits;
      }
      if (exp_digits == 0)
        return std::nullopt;
      if (exp_negative)
        exponent = -exponent;
    }
    if (i != text.size())
      return std::nullopt;
    auto [end, ec] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    // On a range error from_chars leaves `value` unchanged, so the result is chosen here: "1e400"
    // estimates 400 and becomes infinity, "1e-400" estimates -400 and becomes zero.
    if (ec == std::errc::result_out_of_range) {
      value = magnitude_estimate(mantissa, exponent) > 0 ? std::numeric_limits<double>::infinity()
                                                         : 0.0;
    } else if (ec != std::errc{} || end != text.data() + text.size()) {
      return std::nullopt;
    }
  }
  // Negating last also serves the special cases: "-inf" is negative infinity and "-0" is negative
  // zero.
  return negative ? -value : value;
}

std::optional<std::uint32_t> read_u32(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+')
    text.remove_prefix(1);
  if (text.empty())
    return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c))
      return std::nullopt;
    // At most 4294967295 goes in, so ten times that plus a digit fits in 64 bits; "4294967296" is
    // refused at its last digit.
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max())
      return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<std::uint8_t> read_hex_u8(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+')
    text.remove_prefix(1);
  if (text.empty())
    return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    unsigned digit;
    if (is_digit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * 16 + digit;
    // Testing the value, not the length, lets leading zeros through: "00FF" ends at 255, while
    // "100" goes 1, 16, 256 and fails.
    if (value > 0xFF)
      return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

}  // namespace qv
