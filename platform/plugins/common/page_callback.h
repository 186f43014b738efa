#pragma once
// Native events for one page callback (made by __DESKTOP_INTERNALS__.transformCallback): the
// payload is handed to the callback by its id in the document that made the call, and only
// there; afterwards the event is dropped, so that no later page of the window learns anything
// under an old id.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "platform/webview/app_handle.h"

namespace plugins {

inline void deliver_to_callback(const webview::AppHandle& app, uint64_t document, const std::string& event,
                                uint64_t callback_id, const nlohmann::json& payload) {
  app.deliver_to_document(document, event, callback_id, payload);
}

}  // namespace plugins
