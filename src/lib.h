#pragma once
// The application's own native commands, as the command bridge hands them over: the six
// synchronous ones answer on the UI thread before the table returns; the asynchronous ones
// move the whole call into a detached task on the shared runtime, take their arguments
// there and answer once their body has ended.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/common/error.h"
#include "platform/webview/command.h"
#include "src/settings.h"

namespace native {

// The bodies of the asynchronous commands, run to their end inside their task. A command
// whose body is empty is not offered: the table does not claim its name.
struct AsyncBodies {
  std::function<vel::Status(const webview::AppHandle& app, const std::string& password)> install_velmot;
  std::function<vel::Status(const webview::AppHandle& app, const std::string& password)> install_velmot_beta;
  std::function<vel::Status(const webview::AppHandle& app)> update_velmot_beta;
  std::function<vel::Status(const webview::AppHandle& app)> check_for_updates;
};

struct TableSetup {
  // Where the settings live for the calling application.
  std::function<settings::DataDir(const webview::AppHandle& app)> app_data_dir;
  std::filesystem::path tool_path = settings::kToolPath;
  std::chrono::milliseconds version_time_limit = settings::kVersionTimeLimit;
  AsyncBodies bodies;
};

webview::CommandTable make_command_table(TableSetup setup);

// The application's table: the handle's application-data directory, the installed tool, and
// the asynchronous bodies that exist so far.
bool command_table(webview::Invoke& call);

}  // namespace native
