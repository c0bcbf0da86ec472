#pragma once

// Small text rules of HTTP shared by the page servers and the local backend.

#include <string>
#include <string_view>

namespace qv {

// Percent-escapes decoded; with `plus_is_space`, '+' becomes a space too (a query
// string). A broken escape ("%zz", a "%" near the end) stays as written.
std::string percent_decode(std::string_view in, bool plus_is_space = false);

// `s` without the spaces and tabs around it (HTTP's optional white space).
std::string_view trim_ows(std::string_view s) noexcept;

}  // namespace qv
