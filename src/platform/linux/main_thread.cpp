#include "platform/main_thread.hpp"

#include <glib.h>

namespace tessavon::platform {

void run_on_main(std::function<void()> fn) {
  // Always queued, also from the main thread itself, so that a caller never
  // runs the job inside its own frame.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

void every_on_main(std::chrono::milliseconds interval, std::function<bool()> tick) {
  GSource* source = g_timeout_source_new(static_cast<guint>(interval.count()));
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        return (*static_cast<std::function<bool()>*>(data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      new std::function<bool()>(std::move(tick)),
      [](gpointer data) { delete static_cast<std::function<bool()>*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

bool on_main_thread() {
  return g_main_context_is_owner(g_main_context_default()) != FALSE;
}

namespace detail {

std::string main_loop_late(std::chrono::milliseconds bound) {
  return fmt::format("the main loop did not take the job within {} ms", bound.count());
}

std::string main_loop_left() {
  return "the program ended before the main loop took the job";
}

}  // namespace detail

}  // namespace tessavon::platform
