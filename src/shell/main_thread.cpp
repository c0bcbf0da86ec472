/*
 * Runs work inline or queues it as a one-shot source on GLib's default main context.
 */
#include "shell/main_thread.hpp"

#include <glib.h>

namespace qv::shell {

void run_on_main(std::function<void()> work) {
  // Until a thread has acquired the context, even main-thread calls are queued.
  if (g_main_context_is_owner(g_main_context_default())) {
    work();
    return;
  }
  auto* heap = new std::function<void()>(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace qv::shell
