#include "src/lib.h"

#include <iterator>
#include <memory>
#include <vector>

#include "platform/acl/acl.h"
#include "platform/runtime/runtime.h"
#include "platform/webview/args.h"
#include "platform/webview/command_table.h"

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
// the blocking pool rather than one of the few ring threads that serve every socket.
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

// The synchronous commands answer on the UI thread, inside the bridge's call.
void is_velmot_installed(const TableSetup& setup, webview::Invoke& call) {
  call.responder.resolve(settings::is_velmot_installed(setup.tool_path));
}

void get_velmot_version(const TableSetup& setup, webview::Invoke& call) {
  auto version = settings::get_velmot_version(setup.tool_path, setup.version_time_limit);
  call.responder.resolve(version ? nlohmann::json(*version) : nlohmann::json(nullptr));
}

void get_wsl_distro(const TableSetup& setup, webview::Invoke& call) {
  auto distro = settings::get_wsl_distro(setup.app_data_dir(call.app));
  call.responder.resolve(distro ? nlohmann::json(*distro) : nlohmann::json(nullptr));
}

void set_wsl_distro(const TableSetup& setup, webview::Invoke& call) {
  answer_with(call.responder, webview::take_string(call, "distro"),
              [&](const std::string& distro) { return settings::set_wsl_distro(setup.app_data_dir(call.app), distro); });
}

void get_staging_mode(const TableSetup& setup, webview::Invoke& call) {
  call.responder.resolve(settings::get_staging_mode(setup.app_data_dir(call.app)));
}

void set_staging_mode(const TableSetup& setup, webview::Invoke& call) {
  answer_with(call.responder, webview::take_bool(call, "enabled"),
              [&](bool enabled) { return settings::set_staging_mode(setup.app_data_dir(call.app), enabled); });
}

template <PasswordBody AsyncBodies::*body>
void with_password(const TableSetup& setup, webview::Invoke& call) {
  start_with_password(call, setup.bodies.*body);
}

template <PlainBody AsyncBodies::*body>
void plain(const TableSetup& setup, webview::Invoke& call) {
  start_plain(call, setup.bodies.*body);
}

using Entry = webview::Entry<const TableSetup, void>;

constexpr Entry kCommands[] = {
    {"is_velmot_installed", is_velmot_installed},
    {"get_velmot_version", get_velmot_version},
    {"get_wsl_distro", get_wsl_distro},
    {"set_wsl_distro", set_wsl_distro},
    {"get_staging_mode", get_staging_mode},
    {"set_staging_mode", set_staging_mode},
};

}  // namespace

webview::CommandTable make_command_table(TableSetup setup) {
  auto shared = std::make_shared<const TableSetup>(std::move(setup));
  std::vector<Entry> rows(std::begin(kCommands), std::end(kCommands));
  // Only the asynchronous commands whose bodies exist claim their names.
  const AsyncBodies& bodies = shared->bodies;
  if (bodies.install_velmot) rows.push_back({"install_velmot", with_password<&AsyncBodies::install_velmot>});
  if (bodies.install_velmot_beta)
    rows.push_back({"install_velmot_beta", with_password<&AsyncBodies::install_velmot_beta>});
  if (bodies.update_velmot_beta) rows.push_back({"update_velmot_beta", plain<&AsyncBodies::update_velmot_beta>});
  if (bodies.check_for_updates) rows.push_back({"check_for_updates", plain<&AsyncBodies::check_for_updates>});
  return webview::command_table(std::move(shared), rows);
}

}  // namespace native
