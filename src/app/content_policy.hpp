#pragma once

// The Content-Security-Policy both page servers (the window's and qv-backend) send
// with every page. Scripts come from the page's own origin only; connections, images,
// fonts and styles may also reach the addresses the pages' settings module names (the
// backend and the outside services, as the server answers that module), so a setting
// pointed elsewhere is allowed with it.

#include <string>
#include <string_view>

namespace qv {

// The policy for pages whose settings module reads `settings_module_text`.
std::string content_security_policy(std::string_view settings_module_text);

}  // namespace qv
