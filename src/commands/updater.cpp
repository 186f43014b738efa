#include "src/commands/updater.h"

#include "platform/plugins/updater/plugin.h"

namespace commands::updater {

uint8_t percent(uint64_t received, std::optional<uint64_t> total) {
  if (!total) return 0;
  const double product = static_cast<double>(received) / static_cast<double>(*total) * 100.0;
  if (!(product > 0.0)) return 0;  // below 0, or 0/0
  if (product >= 255.0) return 255;
  return static_cast<uint8_t>(product);
}

vel::Status run(const vel::Result<plugins::updater::Updater>& updater, const Emit& emit) {
  if (!updater) return std::unexpected(updater.error());
  auto update = updater->check();
  if (!update) return std::unexpected(update.error());
  if (!*update) return vel::ok();
  emit("update://available", {{"version", (*update)->release.version}});

  uint64_t received = 0;
  auto on_chunk = [&emit, &received](uint64_t length, std::optional<uint64_t> total) {
    received += length;
    emit("update://progress", {{"percent", percent(received, total)}});
  };
  auto on_finish = [&emit] { emit("update://ready", nlohmann::json::object()); };
  return updater->download_and_install(**update, on_chunk, on_finish);
}

vel::Status check_for_updates(const webview::AppHandle& app) {
  return run(plugins::updater::from_app(app),
             [&app](const std::string& event, const nlohmann::json& payload) { app.emit(event, payload); });
}

}  // namespace commands::updater
