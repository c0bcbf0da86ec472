/*
 * Builds the Overpass QL text for a box and encodes it for a form body. overpass_query writes the
 * corners through plain_decimal, and form_urlencode makes the result fit to follow "data=".
 */
#include "routing/osm/overpass_query.hpp"

#include <charconv>
#include <cmath>

namespace qv::routing {

std::string plain_decimal(double value) {
  // 1e308 in positional notation needs 309 digits; 400 leaves room for the sign.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc())
    return std::string();
  return std::string(buffer, end);
}

// The box reads south, west, north, east, the order Overpass expects. The 90 s server limit lies
// below the default 120 s request timeout.
std::string overpass_query(double south, double west, double north, double east) {
  std::string query = "[out:json][timeout:90];way[\"highway\"~\"";
  query += kHighwayFilter;
  query += "\"](";
  query += plain_decimal(south);
  query += ',';
  query += plain_decimal(west);
  query += ',';
  query += plain_decimal(north);
  query += ',';
  query += plain_decimal(east);
  query += ");(._;>;);out body qt;";
  return query;
}

std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and index kHex out of range. As
    // unsigned, 0xC3 splits into 12 and 3 and becomes "%C3".
    auto c = static_cast<unsigned char>(ch);
    bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '*' || c == '-' || c == '.' || c == '_';
    if (kept) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace qv::routing
