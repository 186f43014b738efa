#include "src/lib.h"

#include <memory>

#include "platform/acl/acl.h"
#include "platform/runtime/runtime.h"
#include "platform/webview/args.h"

namespace native {
namespace {

void answer(const webview::Responder& responder, const vel::Status& status) {
  if (status) {
    responder.resolve(nullptr);
  } else {
    responder.reject(status.error().message);
  }
}

// The argument's failure, or what the body makes of the argument.
template <class T, class Body>
void answer_with(const webview::Responder& responder, const vel::Result<T>& argument, Body body) {
  if (!argument) return responder.reject(argument.error().message);
  answer(responder, body(*argument));
}

// Moves the call whole into a detached task; `work` then owns it on a runtime thread. The
// bodies block for as long as they run (a download, sudo, a tool run), so they take a thread of
// the blocking pool rather than one of the few workers that serve every socket.
void run_detached(webview::Invoke& call, std::function<void(webview::Invoke&)> work) {
  auto owned = std::make_shared<webview::Invoke>(std::move(call));
  runtime::spawn_blocking([owned = std::move(owned), work = std::move(work)] { work(*owned); });
}

using PasswordBody = std::function<vel::Status(const webview::AppHandle&, const std::string&)>;
using PlainBody = std::function<vel::Status(const webview::AppHandle&)>;

void start_with_password(webview::Invoke& call, const PasswordBody& body) {
  run_detached(call, [body](webview::Invoke& owned) {
    answer_with(owned.responder, webview::take_string(owned, "password"),
                [&](const std::string& password) { return body(owned.app, password); });
  });
}

void start_plain(webview::Invoke& call, const PlainBody& body) {
  run_detached(call, [body](webview::Invoke& owned) { answer(owned.responder, body(owned.app)); });
}

bool dispatch(const TableSetup& setup, webview::Invoke& call) {
  const std::string& name = call.full_name;
  const auto& r = call.responder;
  if (name == "is_velmot_installed") {
    r.resolve(settings::is_velmot_installed(setup.tool_path));
  } else if (name == "get_velmot_version") {
    auto version = settings::get_velmot_version(setup.tool_path, setup.version_time_limit);
    r.resolve(version ? nlohmann::json(*version) : nlohmann::json(nullptr));
  } else if (name == "get_wsl_distro") {
    auto distro = settings::get_wsl_distro(setup.app_data_dir(call.app));
    r.resolve(distro ? nlohmann::json(*distro) : nlohmann::json(nullptr));
  } else if (name == "set_wsl_distro") {
    answer_with(r, webview::take_string(call, "distro"),
                [&](const std::string& distro) { return settings::set_wsl_distro(setup.app_data_dir(call.app), distro); });
  } else if (name == "get_staging_mode") {
    r.resolve(settings::get_staging_mode(setup.app_data_dir(call.app)));
  } else if (name == "set_staging_mode") {
    answer_with(r, webview::take_bool(call, "enabled"),
                [&](bool enabled) { return settings::set_staging_mode(setup.app_data_dir(call.app), enabled); });
  } else if (name == "install_velmot" && setup.bodies.install_velmot) {
    start_with_password(call, setup.bodies.install_velmot);
  } else if (name == "install_velmot_beta" && setup.bodies.install_velmot_beta) {
    start_with_password(call, setup.bodies.install_velmot_beta);
  } else if (name == "update_velmot_beta" && setup.bodies.update_velmot_beta) {
    start_plain(call, setup.bodies.update_velmot_beta);
  } else if (name == "check_for_updates" && setup.bodies.check_for_updates) {
    start_plain(call, setup.bodies.check_for_updates);
  } else {
    return false;
  }
  return true;
}

}  // namespace

webview::CommandTable make_command_table(TableSetup setup) {
  return [setup = std::move(setup)](webview::Invoke& call) { return dispatch(setup, call); };
}

}  // namespace native
