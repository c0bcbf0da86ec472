/*
 * Answers the pages' facility commands by looking the name up in a table of small functions and
 * passing the result to the responder. The update commands are offered each name first; the table
 * covers the rest, and an unknown name is reported back to the caller unanswered. Table functions
 * work on the window, view, configuration and callbacks of the FacilityContext and return either a
 * JSON value or a CommandError. A separate helper turns a channel argument into an address for
 * streamed messages.
 */
#include "shell/facilities.hpp"

#include <map>

#include "app/args.hpp"
#include "app/logging.hpp"
#include "shell/update_commands.hpp"

namespace qv::shell {
namespace {

constexpr const char* kTarget = "shell::facilities";

using Body =
    std::function<CommandResult(const FacilityContext&, const Json& args, std::uint64_t page)>;

// GTK allocations are in logical pixels, so they are multiplied by the integer scale factor to get
// device pixels: 800 by 600 at scale 2 is reported as 1600 by 1200.
Json physical_size(GtkWidget* widget) {
  const int scale = gtk_widget_get_scale_factor(widget);
  return Json{{"width", gtk_widget_get_allocated_width(widget) * scale},
              {"height", gtk_widget_get_allocated_height(widget) * scale}};
}

CommandResult window_outer_size(const FacilityContext& c, const Json&, std::uint64_t) {
  int width = 0;
  int height = 0;
  gtk_window_get_size(c.window, &width, &height);
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(c.window));
  return Json{{"width", width * scale}, {"height", height * scale}};
}

// GTK returns a gboolean, which is an int; without the cast the page would receive 1 or 0 instead
// of true or false.
CommandResult window_is_maximized(const FacilityContext& c, const Json&, std::uint64_t) {
  return Json(static_cast<bool>(gtk_window_is_maximized(c.window)));
}

// GTK only passes the request to the window manager, so the state may change later. The null reply
// therefore doesn't tell the page which state it ended up in.
CommandResult window_toggle_maximize(const FacilityContext& c, const Json&, std::uint64_t) {
  if (gtk_window_is_maximized(c.window)) {
    gtk_window_unmaximize(c.window);
  } else {
    gtk_window_maximize(c.window);
  }
  return Json();
}

// The page script registers its listener only after this reply arrives, so an error here leaves no
// listener behind.
CommandResult event_listen(const FacilityContext&, const Json& args, std::uint64_t) {
  // Events go to every page; the page keeps its own listeners. This checks the name.
  (void)ArgReader("event.listen", args).text("event");
  return Json();
}

CommandResult process_exit(const FacilityContext& c, const Json& args, std::uint64_t) {
  const std::int32_t code = ArgReader("process.exit", args).i32("code");
  log_info(kTarget, "exit requested by the page with status " + std::to_string(code));
  // Runs before the reply is returned, so it relies on the callback's promise to wait until that
  // reply has gone out.
  c.exit(code);
  return Json();
}

CommandResult process_restart(const FacilityContext& c, const Json&, std::uint64_t) {
  log_info(kTarget, "restart requested by the page");
  // An engaged optional means failure: this instance keeps running and the page gets the reason.
  // An empty one means the restart is under way.
  if (std::optional<std::string> failure = c.restart()) {
    return CommandError{"Restart failed: " + *failure};
  }
  return Json();
}

// Built on the first call and kept for the life of the process, so iterators into it stay valid. A
// new command needs only an entry here, unless the update commands already take its name.
const std::map<std::string, Body, std::less<>>& bodies() {
  static const std::map<std::string, Body, std::less<>> table{
      {"event.listen", event_listen},
      {"event.unlisten",
       [](const FacilityContext&, const Json&, std::uint64_t) -> CommandResult { return Json(); }},
      {"window.title",
       [](const FacilityContext& c, const Json&, std::uint64_t) -> CommandResult {
         const char* title = gtk_window_get_title(c.window);
         // The title is null when none has been set, and a string can't be built from a null
         // pointer.
         return Json(title ? title : "");
       }},
      {"window.inner_size",
       [](const FacilityContext& c, const Json&, std::uint64_t) -> CommandResult {
         return physical_size(GTK_WIDGET(c.view));
       }},
      {"window.outer_size", window_outer_size},
      {"window.scale_factor",
       [](const FacilityContext& c, const Json&, std::uint64_t) -> CommandResult {
         // The same factor the size queries multiply by, so a page can divide by it to get logical
         // pixels back.
         return Json(gtk_widget_get_scale_factor(GTK_WIDGET(c.window)));
       }},
      {"window.is_maximized", window_is_maximized},
      {"window.is_visible",
       [](const FacilityContext& c, const Json&, std::uint64_t) -> CommandResult {
         return Json(static_cast<bool>(gtk_widget_is_visible(GTK_WIDGET(c.window))));
       }},
      {"window.toggle_maximize", window_toggle_maximize},
      {"webview.list",
       [](const FacilityContext& c, const Json&, std::uint64_t) -> CommandResult {
         // A list with one entry, as there is a single web view, which shares its label with the
         // window.
         return Json::array({Json{{"label", c.window_label}, {"windowLabel", c.window_label}}});
       }},
      {"webview.size",
       [](const FacilityContext& c, const Json&, std::uint64_t) -> CommandResult {
         return physical_size(GTK_WIDGET(c.view));
       }},
      {"app.version",
       [](const FacilityContext& c, const Json&, std::uint64_t) -> CommandResult {
         return Json(c.config->version);
       }},
      {"app.name",
       [](const FacilityContext& c, const Json&, std::uint64_t) -> CommandResult {
         return Json(c.config->product_name);
       }},
      {"app.identifier",
       [](const FacilityContext& c, const Json&, std::uint64_t) -> CommandResult {
         return Json(c.config->identifier);
       }},
      {"process.exit", process_exit},
      {"process.restart", process_restart},
  };
  return table;
}

}  // namespace

// Yields nothing for a missing or malformed channel instead of throwing, leaving the caller to
// decide whether that is an error. Each page's script numbers its channels from 1, so the id is
// paired with the page: id 3 from page 12 becomes {12, 3}.
std::optional<ChannelTarget> channel_argument(const Json& args, const std::string& key,
                                              std::uint64_t page) {
  // The page script sends null when a call has no arguments.
  if (!args.is_object())
    return std::nullopt;
  const auto it = args.find(key);
  if (it == args.end() || !it->is_object())
    return std::nullopt;
  const auto id = it->find("__qvChannel");
  if (id == it->end() || !id->is_number_integer())
    return std::nullopt;
  return ChannelTarget{page, id->get<std::int64_t>()};
}

bool run_facility_command(const FacilityContext& context, const std::string& name, const Json& args,
                          std::uint64_t page, const Responder& respond) {
  // This runs outside the try block below, so its exceptions aren't turned into error replies
  // here.
  if (run_update_command(context, name, args, page, respond))
    return true;
  const auto it = bodies().find(name);
  if (it == bodies().end())
    return false;
  // A table function that throws, for instance on bad arguments, still gets its call answered,
  // with the exception's text as the error. The return value is true even then, because it says
  // that the command exists, not that it succeeded.
  try {
    respond(it->second(context, args, page));
  } catch (const std::exception& error) {
    respond(CommandError{error.what()});
  }
  return true;
}

}  // namespace qv::shell
