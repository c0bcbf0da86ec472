#pragma once

// Text rules shared by NMEA fields and OSM tag values: white-space trimming by the Unicode
// White_Space set, and strict number reading (no blanks, no trailing bytes).

#include <cstdint>
#include <optional>
#include <string_view>

namespace qv {

// Removes characters with the Unicode White_Space property (as UTF-8) from both ends.
std::string_view trim_white_space(std::string_view text) noexcept;

// Optional sign, then digits with an optional point, fraction and exponent (at least
// one mantissa digit), or one of inf, infinity, nan in any case. Nearest double, ties
// to even; out-of-range magnitudes become infinity or zero.
std::optional<double> read_f64(std::string_view text) noexcept;

// Optional '+', then decimal digits only, at most 4294967295.
std::optional<std::uint32_t> read_u32(std::string_view text) noexcept;

// Optional '+', then hex digits only (either case, leading zeros allowed), at most FF.
std::optional<std::uint8_t> read_hex_u8(std::string_view text) noexcept;

}  // namespace qv
