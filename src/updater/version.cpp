/*
 * Reads exactly three decimal numbers joined by dots: "4.185.0" gives 4, 185 and 0, while "4.185"
 * and "4.185.0-rc1" give nothing.
 */
#include "updater/version.hpp"

#include <array>
#include <charconv>

namespace qv::updater {

std::optional<Version> parse_version(std::string_view text) noexcept {
  std::array<std::uint64_t, 3> parts{};
  const char* at = text.data();
  const char* const end = text.data() + text.size();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      if (at == end || *at != '.')
        return std::nullopt;
      ++at;
    }
    // from_chars takes no sign or blank, so "+1" and " 1" stop here.
    if (at == end || *at < '0' || *at > '9')
      return std::nullopt;
    const auto [next, error] = std::from_chars(at, end, parts[i]);
    // A digit is known to stand here, so this catches a number too large for 64 bits.
    if (error != std::errc())
      return std::nullopt;
    at = next;
  }
  if (at != end)
    return std::nullopt;
  return Version{parts[0], parts[1], parts[2]};
}

}  // namespace qv::updater
