#pragma once
// Native events for one page callback (made by __DESKTOP_INTERNALS__.transformCallback): the
// payload is handed to the callback by its id in the document that made the call, and only
// while its window still shows that document; afterwards the event is dropped natively, so
// that no later page of the window learns anything under an old id.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "platform/json/json.h"
#include "platform/webview/app_handle.h"

namespace plugins {

inline void deliver_to_callback(const webview::AppHandle& app, uint64_t document, const std::string& event,
                                uint64_t callback_id, const nlohmann::json& payload) {
  app.eval_in_document(document, "(function(){const d=window.__DESKTOP_INTERNALS__;if(d)d.deliver(" +
                       json::write_compact(nlohmann::json(event)) + ",[" + std::to_string(callback_id) + "]," +
                       json::write_compact(payload) + ");})();");
}

}  // namespace plugins
