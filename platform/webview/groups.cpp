// Shared parts of the built-in command groups.
#include "platform/webview/groups.h"

#include <fmt/format.h>


namespace webview::detail {

Plugin group_plugin(AppCore& core, std::string name, Handlers handlers) {
  auto table = std::make_shared<const Handlers>(std::move(handlers));
  return Plugin{.name = std::move(name), .commands = [&core, table](Invoke& call) {
                  auto it = table->find(call.command);
                  if (it == table->end()) return false;
                  auto answer = it->second(core, call);
                  if (answer) {
                    call.responder.resolve(std::move(*answer));
                  } else {
                    call.responder.reject(answer.error().message);
                  }
                  return true;
                }};
}

Handler unsupported() {
  return [](AppCore&, Invoke& call) -> vel::Result<nlohmann::json> {
    return vel::fail(fmt::format("{} is not supported on this platform", call.full_name));
  };
}

vel::Result<WindowState*> target_window(AppCore& core, const Invoke& call) {
  auto label = optional_string(call, "label");
  if (!label) return std::unexpected(label.error());
  const std::string& wanted = *label ? **label : call.window_label;
  WindowState* w = core.find_window(wanted);
  if (!w) return vel::fail(fmt::format("window `{}` not found", wanted));
  return w;
}

}  // namespace webview::detail
