#include "shell/settings_module.hpp"

#include "app/json.hpp"

namespace qv::shell {

std::string replace_string_constant(std::string_view module_text, std::string_view name,
                                    std::string_view value) {
  const std::string prefix = "export const " + std::string(name) + " = \"";
  const std::string literal =
      Json(std::string(value)).dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(module_text.size() + value.size());
  std::size_t pos = 0;
  while (pos < module_text.size()) {
    std::size_t end = module_text.find('\n', pos);
    const bool last = end == std::string_view::npos;
    if (last)
      end = module_text.size();
    std::string_view line = module_text.substr(pos, end - pos);
    const bool cr = !line.empty() && line.back() == '\r';
    if (cr)
      line.remove_suffix(1);
    if (line.starts_with(prefix) && line.ends_with("\";") && line.size() >= prefix.size() + 2) {
      out += "export const ";
      out += name;
      out += " = ";
      out += literal;
      out += ';';
      if (cr)
        out += '\r';
    } else {
      out.append(module_text.substr(pos, end - pos));
    }
    if (!last)
      out += '\n';
    pos = end + 1;
  }
  return out;
}

std::string rewrite_settings_module(std::string_view module_text,
                                    const std::optional<std::string>& backend_url,
                                    const std::optional<std::string>& backend_key) {
  std::string text(module_text);
  if (backend_url)
    text = replace_string_constant(text, "BACKEND_URL", *backend_url);
  if (backend_key)
    text = replace_string_constant(text, "BACKEND_KEY", *backend_key);
  return text;
}

}  // namespace qv::shell
