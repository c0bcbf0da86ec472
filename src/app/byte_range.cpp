/*
 * Turns a Range header and a body size into one of three answers: the whole body, one inclusive
 * part, or a refusal. The text is checked for its unit, split at commas, then read as a suffix, an
 * open range or a closed one. A single malformed range falls back to the whole body, while a
 * readable one that the body can't meet is refused.
 */
#include "app/byte_range.hpp"

#include <charconv>
#include <optional>
#include <vector>

#include "app/http_text.hpp"

namespace qv {
namespace {

std::optional<std::size_t> number(std::string_view s) {
  std::size_t v = 0;
  if (s.empty())
    return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Parsing that stops early, as in "12x", fails the whole text, and so does a number too big for
  // size_t.
  if (ec != std::errc() || end != s.data() + s.size())
    return std::nullopt;
  return v;
}

}  // namespace

ByteRangeAnswer answer_byte_range(std::string_view header, std::size_t size) {
  using Kind = ByteRangeAnswer::Kind;
  header = trim_ows(header);
  constexpr std::string_view unit = "bytes=";
  if (header.size() < unit.size())
    return {};
  for (std::size_t i = 0; i < unit.size(); ++i)
    if ((header[i] | 0x20) != unit[i] && header[i] != unit[i])
      return {};
  header.remove_prefix(unit.size());

  // Empty list elements ("0-5,") count for nothing, as the list rule says.
  std::vector<std::string_view> specs;
  while (!header.empty()) {
    const auto comma = header.find(',');
    const auto spec = trim_ows(header.substr(0, comma));
    if (!spec.empty()) {
      if (!specs.empty())
        return {Kind::unsatisfiable};
      specs.push_back(spec);
    }
    if (comma == std::string_view::npos)
      break;
    header.remove_prefix(comma + 1);
  }
  if (specs.empty())
    return {};
  const auto spec = specs.front();
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos)
    return {};
  const auto first_text = trim_ows(spec.substr(0, dash));
  const auto last_text = trim_ows(spec.substr(dash + 1));
  if (first_text.empty()) {
    // A suffix: the last N bytes.
    const auto n = number(last_text);
    if (!n)
      return {};
    if (*n == 0 || size == 0)
      return {Kind::unsatisfiable};
    // For size 1000, "-200" gives 800 to 999, and "-5000" is cut to the size and gives 0 to 999.
    return {Kind::part, size - std::min(*n, size), size - 1};
  }
  const auto first = number(first_text);
  if (!first)
    return {};
  std::size_t last = size == 0 ? 0 : size - 1;
  if (!last_text.empty()) {
    const auto asked = number(last_text);
    if (!asked || *asked < *first)
      return {};
    // For size 1000, "900-5000" ends at 999.
    last = std::min(*asked, last);
  }
  // With size 0 even a start of 0 is refused here, so the 0 put in last is not served.
  if (*first >= size)
    return {Kind::unsatisfiable};
  return {Kind::part, *first, last};
}

}  // namespace qv
