#pragma once
// Handing C++ data to GLib callbacks: the connection or source owns it and frees it when GLib
// lets go of the callback, so that no caller writes the matching delete.
#include <glib-object.h>

#include <memory>
#include <utility>

namespace gobj {

namespace detail {
template <class T>
void destroy(gpointer data) {
  std::unique_ptr<T> owned(static_cast<T*>(data));
}
template <class T>
void destroy_closure_data(gpointer data, GClosure*) {
  destroy<T>(data);
}
template <class F>
gboolean run_once(gpointer data) {
  (*static_cast<F*>(data))();
  return G_SOURCE_REMOVE;
}
}  // namespace detail

// Connects `handler` (a plain function whose last parameter is Data*) to `signal`; `data`
// lives as long as the connection.
template <class Data>
gulong connect(gpointer instance, const char* signal, GCallback handler, Data data) {
  return g_signal_connect_data(instance, signal, handler, std::make_unique<Data>(std::move(data)).release(),
                               detail::destroy_closure_data<Data>, GConnectFlags(0));
}

// Runs `task` once when the default main loop is next idle at `priority`.
template <class F>
void idle_once(int priority, F task) {
  g_idle_add_full(priority, detail::run_once<F>, std::make_unique<F>(std::move(task)).release(), detail::destroy<F>);
}

}  // namespace gobj
