#pragma once

// Program versions of three dot-separated decimal numbers, as the manifest and the
// configuration write them ("4.184.0").

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::updater {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;

  auto operator<=>(const Version&) const = default;
};

// Exactly three numbers of decimal digits joined by dots; nothing before, between or
// after them (no sign, blank or suffix), each within 64 bits.
std::optional<Version> parse_version(std::string_view text) noexcept;

}  // namespace qv::updater
