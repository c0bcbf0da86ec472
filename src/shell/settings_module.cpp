/*
 * Rewrites the text of a script module line by line so that its exported string constants carry
 * other values. served_settings_text is the outermost step: it puts the two backend values in
 * first, then walks the result and asks a lookup for an override of each constant it recognises.
 * Every replacement goes through replace_string_constant, which builds a new string and leaves
 * lines of another form as they were, line ends included.
 */
#include "shell/settings_module.hpp"

#include "app/json.hpp"

namespace qv::shell {

std::string replace_string_constant(std::string_view module_text, std::string_view name,
                                    std::string_view value) {
  const std::string prefix = "export const " + std::string(name) + " = \"";
  // The JSON dump supplies the quotes and escapes, so a quote or newline in the value cannot end
  // the literal or the line. Invalid UTF-8 is substituted instead of making the dump throw.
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
    // The prefix already ends with the opening quote. The size check keeps that same quote from
    // also counting as the closing one.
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
    // For a last line without a newline, end is the text size, so pos passes it and the loop
    // stops.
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

namespace {

bool is_setting_name(std::string_view name) {
  if (name.empty() || (name.front() >= '0' && name.front() <= '9'))
    return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  return true;
}

// The NAME of a line `export const NAME = "...";`, or empty for any other line.
std::string_view setting_name_of(std::string_view line) {
  constexpr std::string_view head = "export const ";
  if (!line.starts_with(head))
    return {};
  const std::string_view rest = line.substr(head.size());
  const std::size_t eq = rest.find(" = \"");
  // The opening part takes four characters and the closing part two. For A = ""; eq is 1 and the
  // size 7, the smallest that passes.
  if (eq == std::string_view::npos || !rest.ends_with("\";") || rest.size() < eq + 6)
    return {};
  const std::string_view name = rest.substr(0, eq);
  return is_setting_name(name) ? name : std::string_view{};
}

}  // namespace

std::string apply_setting_overrides(std::string_view module_text, const EnvLookup& lookup) {
  std::string text(module_text);
  std::size_t pos = 0;
  while (pos < module_text.size()) {
    std::size_t end = module_text.find('\n', pos);
    if (end == std::string_view::npos)
      end = module_text.size();
    std::string_view line = module_text.substr(pos, end - pos);
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    const std::string_view name = setting_name_of(line);
    if (!name.empty()) {
      // The walk reads the untouched input while text changes, so name and pos stay valid whatever
      // the length of the new values.
      if (const auto value = lookup(std::string(kSettingEnvPrefix) + std::string(name)))
        text = replace_string_constant(text, name, *value);
    }
    pos = end + 1;
  }
  return text;
}

std::optional<std::string> served_settings_text(std::string_view module_text,
                                                const std::optional<std::string>& backend_url,
                                                const std::optional<std::string>& backend_key,
                                                const EnvLookup& lookup) {
  // Overrides run last, so one for BACKEND_URL or BACKEND_KEY wins over the value passed in here.
  std::string text = apply_setting_overrides(
      rewrite_settings_module(module_text, backend_url, backend_key), lookup);
  if (text == module_text)
    return std::nullopt;
  return text;
}

}  // namespace qv::shell
