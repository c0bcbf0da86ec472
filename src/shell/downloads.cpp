#include "shell/downloads.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "app/logging.hpp"
#include "shell/script_bridge.hpp"

namespace qv::shell {
namespace {

constexpr const char* kTarget = "shell::downloads";
constexpr int kMaxNumbered = 10000;

struct HandlerState {
  std::string origin;
};

// Per download: the file reserved for it, removed again if the download fails.
struct DownloadState {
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

// Only the last path segment of the page's name, without control characters; a name
// that is empty or only dots becomes "download".
std::string safe_file_name(const char* suggested) {
  std::string name = suggested ? suggested : "";
  if (const auto slash = name.find_last_of("/\\"); slash != std::string::npos)
    name.erase(0, slash + 1);
  std::string clean;
  for (unsigned char c : name)
    if (c >= 0x20 && c != 0x7f)
      clean.push_back(static_cast<char>(c));
  if (clean.find_first_not_of('.') == std::string::npos)
    clean = "download";
  return clean;
}

// Creates the file "name", else "stem (1).ext", "stem (2).ext" ... in `folder`, never
// opening an existing one (O_EXCL), so two downloads of one name never share a file.
std::filesystem::path reserve_file(const std::filesystem::path& folder, const std::string& name) {
  const std::filesystem::path base(name);
  const std::string stem = base.stem().string();
  const std::string ext = base.extension().string();
  for (int n = 0; n <= kMaxNumbered; ++n) {
    const std::filesystem::path candidate =
        folder / (n == 0 ? name : stem + " (" + std::to_string(n) + ")" + ext);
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
  if (!state->path.empty())
    log_info(kTarget, "saved a download to " + state->path.string());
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
  auto* state = new DownloadState{};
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
  auto* state = new HandlerState{origin};  // lives with the context, for the process
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), state);
}

}  // namespace qv::shell
