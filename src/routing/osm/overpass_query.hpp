#pragma once

// The Overpass QL query for the drivable roads of a box, and the form encoding of
// the request body that carries it.

#include <string>
#include <string_view>

namespace qv::routing {

// The road classes fetched, anchored at both ends; letter case significant.
inline constexpr std::string_view kHighwayFilter =
    "^(motorway|motorway_link|trunk|trunk_link|primary|primary_link|secondary|"
    "secondary_link|tertiary|tertiary_link|residential|unclassified|living_street|service)$";

// Every way in or crossing the box whose highway tag matches the filter, with all
// of its nodes, as JSON with full bodies in quadtile order. Degrees, used unchanged.
std::string overpass_query(double south, double west, double north, double east);

// The shortest text that reads back as `value`, in positional notation (never an
// exponent), "-" before negative values and negative zero, no fraction when whole.
std::string plain_decimal(double value);

// application/x-www-form-urlencoded serialization of one text: ASCII letters, digits
// and "*-._" kept, a blank as "+", every other byte as "%XX" (upper-case hex).
std::string form_urlencode(std::string_view text);

}  // namespace qv::routing
