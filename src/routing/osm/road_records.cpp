#include "routing/osm/road_records.hpp"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace qv::routing {
namespace {

// Byte length of the White_Space character at the front of `t`, or 0.
std::size_t space_at_front(std::string_view t) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(t[i]); };
  if (t.empty())
    return 0;
  unsigned char c = b(0);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20)
    return 1;
  if (c == 0xC2 && t.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0))
    return 2;
  if (t.size() < 3)
    return 0;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80)  // U+1680
    return 3;
  if (c == 0xE2 && b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF) &&
      b(2) >= 0x80)
    return 3;                                     // U+2000..U+200A, U+2028, U+2029, U+202F
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F)  // U+205F
    return 3;
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80)  // U+3000
    return 3;
  return 0;
}

// Byte length of the White_Space character at the back of `t`, or 0.
std::size_t space_at_back(std::string_view t) {
  for (std::size_t len = 1; len <= 3 && len <= t.size(); ++len) {
    std::string_view tail = t.substr(t.size() - len);
    if (space_at_front(tail) == len)
      return len;
  }
  return 0;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool equals_ignoring_case(std::string_view a, std::string_view lower) {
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

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The decimal grammar: digits with an optional point and fraction (at least one
// mantissa digit), then an optional exponent with at least one digit.
bool is_decimal_syntax(std::string_view s) {
  std::size_t i = 0, n = s.size();
  std::size_t mantissa_digits = 0;
  while (i < n && is_digit(s[i])) {
    ++i;
    ++mantissa_digits;
  }
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && is_digit(s[i])) {
      ++i;
      ++mantissa_digits;
    }
  }
  if (mantissa_digits == 0)
    return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-'))
      ++i;
    std::size_t exponent_digits = 0;
    while (i < n && is_digit(s[i])) {
      ++i;
      ++exponent_digits;
    }
    if (exponent_digits == 0)
      return false;
  }
  return i == n;
}

// Values beyond the double range: the C library's correctly rounded reading in the C
// locale (never the process locale, whose decimal point may differ).
double read_out_of_range(const std::string& text) {
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return strtod_l(text.c_str(), nullptr, c_locale);
}

const std::string* string_tag(const Json* tags, const char* key) {
  if (tags == nullptr)
    return nullptr;
  auto it = tags->find(key);
  if (it == tags->end() || !it->is_string())
    return nullptr;
  return it->get_ptr<const std::string*>();
}

std::string text_or_empty(const std::string* value) {
  return value ? *value : std::string();
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (std::size_t len = space_at_front(text))
    text.remove_prefix(len);
  while (std::size_t len = space_at_back(text))
    text.remove_suffix(len);
  return text;
}

std::optional<double> read_decimal(std::string_view text) {
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  double sign = negative ? -1.0 : 1.0;
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity"))
    return sign * std::numeric_limits<double>::infinity();
  if (equals_ignoring_case(body, "nan"))
    return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);
  if (!is_decimal_syntax(body))
    return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc::result_out_of_range) {
    value = read_out_of_range(std::string(body));
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  return sign * value;
}

Oneway oneway_from_tags(const std::string* oneway, const std::string* junction) {
  if (oneway && (*oneway == "1" || *oneway == "true" || *oneway == "yes"))
    return Oneway::Forward;
  if (junction && *junction == "roundabout")
    return Oneway::Forward;
  if (oneway && (*oneway == "reverse" || *oneway == "-1"))
    return Oneway::Reverse;
  return Oneway::Both;
}

std::optional<double> maxspeed_to_mph(std::string_view value) {
  constexpr double kMphPerKmh = 0.621371;
  std::string_view s = trim_white_space(value);
  if (ends_with(s, "mph"))
    return read_decimal(trim_white_space(s.substr(0, s.size() - 3)));
  double factor = kMphPerKmh;
  std::string_view number;
  if (s.size() >= 4 && ends_with(s, "km/h")) {
    number = s.substr(0, s.size() - 4);
  } else if (ends_with(s, "kmh")) {
    number = s.substr(0, s.size() - 3);
  } else {
    return read_decimal(s);
  }
  std::optional<double> kmh = read_decimal(trim_white_space(number));
  if (!kmh)
    return std::nullopt;
  return *kmh * factor;
}

RoadRecords extract_nodes_and_ways(std::vector<OsmElement> elements) {
  RoadRecords records;
  for (OsmElement& element : elements) {
    if (auto* node = std::get_if<OsmNodeElement>(&element)) {
      records.nodes.push_back(OsmNode{node->id, node->lat, node->lon});
      continue;
    }
    auto* way = std::get_if<OsmWayElement>(&element);
    if (way == nullptr)
      continue;
    const Json* tags = way->tags && way->tags->is_object() ? &*way->tags : nullptr;
    const std::string* highway = string_tag(tags, "highway");
    if (highway == nullptr || highway->empty())
      continue;
    const std::string* junction = string_tag(tags, "junction");
    WayRecord record;
    record.oneway = oneway_from_tags(string_tag(tags, "oneway"), junction);
    if (const std::string* maxspeed = string_tag(tags, "maxspeed"))
      record.maxspeed_mph = maxspeed_to_mph(*maxspeed);
    record.nodes = std::move(way->nodes);
    record.highway = *highway;
    record.name = text_or_empty(string_tag(tags, "name"));
    record.ref = text_or_empty(string_tag(tags, "ref"));
    record.junction = text_or_empty(junction);
    records.ways.push_back(std::move(record));
  }
  return records;
}

}  // namespace qv::routing
