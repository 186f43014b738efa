#pragma once
// Native events for one page callback (made by __DESKTOP_INTERNALS__.transformCallback): the
// payload is handed to the callback in the window that made the call, by its id. A page that has
// gone since does not know the id, and the event is dropped there.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "platform/json/json.h"
#include "platform/webview/app_handle.h"

namespace plugins {

inline void deliver_to_callback(const webview::AppHandle& app, const std::string& window, const std::string& event,
                                uint64_t callback_id, const nlohmann::json& payload) {
  app.eval(window, "(function(){const d=window.__DESKTOP_INTERNALS__;if(d)d.deliver(" +
                       json::write_compact(nlohmann::json(event)) + ",[" + std::to_string(callback_id) + "]," +
                       json::write_compact(payload) + ");})();");
}

}  // namespace plugins
