#pragma once
// check_for_updates: asks the self-update plug-in for a newer release and, when there is one,
// downloads and installs it, telling the page how it goes with "update://available"
// {version}, "update://progress" {percent} per chunk and "update://ready" {} once the file has
// arrived. The application is never restarted; the plug-in's error text is the answer as is.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/common/error.h"
#include "platform/plugins/updater/updater.h"
#include "platform/webview/app_handle.h"

namespace commands::updater {

// The running total over the announced total, times 100, truncated into 0..255 (not capped
// at 100); 0 without a total.
uint8_t percent(uint64_t received, std::optional<uint64_t> total);

using Emit = std::function<void(const std::string& event, const nlohmann::json& payload)>;

// The whole sequence on an updater already obtained (or the failure to obtain one).
vel::Status run(const vel::Result<plugins::updater::Updater>& updater, const Emit& emit);

// The native command's body: the application's updater, events to every web view.
vel::Status check_for_updates(const webview::AppHandle& app);

}  // namespace commands::updater
