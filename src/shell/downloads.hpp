#pragma once

// Downloads in the window: WebKitGTK saves nothing by itself. A download that one of
// the app's own pages starts (a link with `download`, a Blob URL the page made) is
// written into the user's download folder under the name the page gives, with a
// number added instead of replacing a file there; its path is logged and sent to the
// pages as the event kDownloadSavedEvent ({path, name}). The name is made one line
// and cut to the file system's limit, keeping its extension. Downloads that any other
// origin starts are refused.

#include <webkit2/webkit2.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "app/events.hpp"

namespace qv::shell {

inline constexpr const char* kDownloadSavedEvent = "download-saved";

// Handles every download of `context`; `origin` is the page server's origin. The
// handler lives as long as the context (the whole process).
void install_download_handler(WebKitWebContext* context, const std::string& origin);

// From now on each saved download is announced through `events`.
void set_download_events(WebKitWebContext* context, EventSink events);

// The download folder: $XDG_DOWNLOAD_DIR when set, else the user's configured
// download folder, else ~/Downloads.
std::filesystem::path download_folder();

}  // namespace qv::shell
