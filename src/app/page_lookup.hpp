#pragma once

// Which page answers a request path. Pure: the caller says which keys exist, so the
// same rule serves the embedded page table and a folder on disk.
//
// The path loses its query, one trailing "/" and its percent-escapes; an empty path
// is "index.html". Then the first key that exists of: the path, the path with
// ".html", the path with "/index.html", and "index.html" (the launcher).
// Keys carry a leading "/", as in "/admin/index.html".

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// The request path reduced as above, without its leading "/" ("" stays "index.html").
std::string normalise_page_path(std::string_view request_target);

std::optional<std::string> resolve_page_key(
    std::string_view request_target, const std::function<bool(std::string_view key)>& exists);

// The content type for a key, by its extension.
std::string_view content_type_for(std::string_view key);

}  // namespace qv
