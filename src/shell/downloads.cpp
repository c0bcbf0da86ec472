#include "shell/downloads.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "app/json.hpp"
#include "app/logging.hpp"
#include "shell/script_bridge.hpp"

namespace qv::shell {
namespace {

constexpr const char* kTarget = "shell::downloads";
constexpr int kMaxNumbered = 10000;

constexpr const char* kHandlerKey = "qv-download-handler";

struct HandlerState {
  std::string origin;
  EventSink events;  // set once the pages' bridge exists
};

// Per download: the file reserved for it, removed again if the download fails.
struct DownloadState {
  const HandlerState* handler = nullptr;
  std::filesystem::path path;
};

// The origin a download's address belongs to; a Blob URL names its creator's.
std::string request_origin(const char* uri) {
  if (!uri)
    return {};
  const std::string text = uri;
  if (text.rfind("blob:", 0) == 0)
    return origin_of(text.c_str() + 5);
  return origin_of(uri);
}

bool started_by_app(WebKitDownload* download, const std::string& origin) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  if (!view || origin_of(webkit_web_view_get_uri(view)) != origin)
    return false;
  const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
  if (uri && std::strncmp(uri, "data:", 5) == 0)
    return true;  // made by the page itself, like a Blob URL
  return request_origin(uri) == origin;
}

// The file system's limit on one name, in bytes.
constexpr std::size_t kMaxNameBytes = 255;
// A longer "extension" is taken as part of the name when a name must be cut.
constexpr std::size_t kMaxKeptExtension = 32;

// The longest start of `text` of at most `bytes` bytes that ends between characters.
std::string utf8_prefix(const std::string& text, std::size_t bytes) {
  if (text.size() <= bytes)
    return text;
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    --end;
  return text.substr(0, end);
}

// `stem` cut so that stem + tail fits in one name.
std::string fitted_name(const std::string& stem, const std::string& tail) {
  if (tail.size() >= kMaxNameBytes)
    return utf8_prefix(stem + tail, kMaxNameBytes);
  return utf8_prefix(stem, kMaxNameBytes - tail.size()) + tail;
}

// Only the last path segment of the page's name, on one line: each run of control
// characters (a line break) becomes one space. A name that is empty or only dots
// becomes "download"; a name past the file system's limit is cut, keeping its
// extension.
std::string safe_file_name(const char* suggested) {
  std::string name = suggested ? suggested : "";
  if (const auto slash = name.find_last_of("/\\"); slash != std::string::npos)
    name.erase(0, slash + 1);
  std::string clean;
  bool in_break = false;
  for (unsigned char c : name) {
    const bool control = c < 0x20 || c == 0x7f;
    if (control && !in_break && !clean.empty())
      clean.push_back(' ');
    if (!control)
      clean.push_back(static_cast<char>(c));
    in_break = control;
  }
  while (!clean.empty() && clean.back() == ' ')
    clean.pop_back();
  if (clean.find_first_not_of('.') == std::string::npos)
    clean = "download";
  if (clean.size() <= kMaxNameBytes)
    return clean;
  const std::filesystem::path path(clean);
  std::string ext = path.extension().string();
  if (ext.size() > kMaxKeptExtension)
    ext.clear();
  return fitted_name(clean.substr(0, clean.size() - ext.size()), ext);
}

// Creates the file "name", else "stem (1).ext", "stem (2).ext" ... in `folder`, never
// opening an existing one (O_EXCL), so two downloads of one name never share a file.
// A numbered name is cut like the name itself.
std::filesystem::path reserve_file(const std::filesystem::path& folder, const std::string& name) {
  const std::filesystem::path base(name);
  const std::string stem = base.stem().string();
  const std::string ext = base.extension().string();
  for (int n = 0; n <= kMaxNumbered; ++n) {
    const std::filesystem::path candidate =
        folder / (n == 0 ? name : fitted_name(stem, " (" + std::to_string(n) + ")" + ext));
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    if (errno != EEXIST)
      return {};
  }
  return {};
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* state = static_cast<DownloadState*>(data);
  const std::filesystem::path folder = download_folder();
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  state->path = reserve_file(folder, safe_file_name(suggested));
  if (state->path.empty()) {
    log_error(kTarget, "cannot create a file for the download in " + folder.string() + ": " +
                           std::strerror(errno));
    webkit_download_cancel(download);
    return TRUE;
  }
  gchar* uri = g_filename_to_uri(state->path.c_str(), nullptr, nullptr);
  webkit_download_set_allow_overwrite(download, TRUE);  // the file reserved above
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void on_finished(WebKitDownload*, gpointer data) {
  auto* state = static_cast<DownloadState*>(data);
  if (state->path.empty())
    return;
  log_info(kTarget, "saved a download to " + state->path.string());
  // The page says where the file went.
  if (state->handler->events)
    state->handler->events(
        kDownloadSavedEvent,
        Json{{"path", state->path.string()}, {"name", state->path.filename().string()}}.dump(
            -1, ' ', false, Json::error_handler_t::replace));
}

void on_failed(WebKitDownload*, GError* error, gpointer data) {
  auto* state = static_cast<DownloadState*>(data);
  log_error(kTarget,
            std::string("a download failed: ") + (error ? error->message : "unknown error"));
  if (!state->path.empty()) {
    std::error_code ignored;
    std::filesystem::remove(state->path, ignored);
    state->path.clear();  // "finished" follows "failed"
  }
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  const auto* handler = static_cast<const HandlerState*>(data);
  if (!started_by_app(download, handler->origin)) {
    const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
    log_info(kTarget, "refused a download from " + request_origin(uri));
    webkit_download_cancel(download);
    return;
  }
  auto* state = new DownloadState{handler, {}};
  g_object_set_data_full(G_OBJECT(download), "qv-download", state,
                         [](gpointer p) { delete static_cast<DownloadState*>(p); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), state);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), state);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), state);
}

}  // namespace

std::filesystem::path download_folder() {
  if (const char* env = std::getenv("XDG_DOWNLOAD_DIR"); env && *env)
    return env;
  if (const char* configured = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); configured)
    return configured;
  return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

void install_download_handler(WebKitWebContext* context, const std::string& origin) {
  auto* state = new HandlerState{origin, {}};  // lives with the context, for the process
  g_object_set_data(G_OBJECT(context), kHandlerKey, state);
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), state);
}

void set_download_events(WebKitWebContext* context, EventSink events) {
  if (auto* state = static_cast<HandlerState*>(g_object_get_data(G_OBJECT(context), kHandlerKey)))
    state->events = std::move(events);
}

}  // namespace qv::shell
