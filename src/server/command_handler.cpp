#include "src/server/command_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "platform/common/fd.h"
#include "platform/common/temp_dir.h"
#include "platform/common/utf8.h"
#include "platform/common/write_all.h"
#include "platform/runtime/runtime.h"
#include "src/server/pty_runner.h"

namespace server {

namespace {

// The configuration may carry the dashboard's secrets: the directory is its owner's alone, and
// made here, never taken over from whoever might have created the name first.
vel::Result<std::filesystem::path> make_temp_dir() {
  auto dir = vel::make_temp_dir("velmot-");
  if (!dir) return vel::fail(fmt::format("failed to create temp dir: {}", dir.error().message));
  return dir;
}

vel::Status write_file(const std::filesystem::path& file, std::string_view text) {
  vel::Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return vel::fail_errno(errno);
  if (auto written = vel::write_all(fd.get(), text); !written) return written;
  if (::close(fd.release()) != 0) return vel::fail_errno(errno);
  return vel::ok();
}

const json::Value* member(const json::Value& body, const char* key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}

// The file's path as the tool is given it.
std::string path_argument(const std::filesystem::path& file) { return vel::utf8_lossy(file.native()); }

void append_resource_types(std::vector<std::string>& args, const json::Value& body) {
  const json::Value* type = member(body, "type");
  const json::Value* types = member(body, "resourceTypes");
  if (!type || !type->is_string() || !types || !types->is_array()) return;
  const auto& name = type->get_ref<const std::string&>();
  constexpr std::string_view suffix = "_specific";
  if (!std::string_view(name).ends_with(suffix)) return;
  for (const auto& element : *types)
    if (element.is_string()) args.push_back(element.get<std::string>());
}

}  // namespace

vel::Result<PreparedArgs> build_args_with_tempfile(const std::string& command, const json::Value& body) {
  if (command == "test") return PreparedArgs{{"test"}, std::nullopt, false};

  if (command == "init") {
    auto dir = make_temp_dir();
    if (!dir) return std::unexpected(dir.error());
    auto file = *dir / "velmot.jsonc";
    if (auto written = write_file(file, "[]"); !written)
      return vel::fail(fmt::format("failed to write temp config: {}", written.error().message));
    PreparedArgs prepared{{"init", "-p", path_argument(file), "--skipBanner"}, *dir, true};
    if (const json::Value* sensitive = member(body, "includeSensitive"); sensitive && sensitive->is_boolean() &&
                                                                           sensitive->get<bool>())
      prepared.args.push_back("--includeSensitive");
    return prepared;
  }

  const json::Value* config = member(body, "config");
  if (!config) return vel::fail(fmt::format("missing 'config' in body for command '{}'", command));
  auto dir = make_temp_dir();
  if (!dir) return std::unexpected(dir.error());
  // The writer has no failing case: text that is not valid UTF-8 and non-finite numbers have
  // fixed forms, so a parsed body always serialises.
  const std::string text = json::write_pretty(*config);
  auto file = *dir / "velmot.jsonc";
  if (auto written = write_file(file, text); !written)
    return vel::fail(fmt::format("failed to write temp config: {}", written.error().message));

  PreparedArgs prepared{{command}, *dir, command == "import" || command == "refresh"};
  if (prepared.read_back) append_resource_types(prepared.args, body);
  if (command == "import") prepared.args.push_back("--updateExisting");
  prepared.args.push_back("-p");
  prepared.args.push_back(path_argument(file));
  return prepared;
}

Reply start_command(const AppState& state, std::string command, std::string session_id, json::Value body) {
  runtime::write_line(runtime::Stream::out,
                      fmt::format("[command] start_command: command={}, session_id={}", command, session_id));

  auto client_id = state.sessions->with([&](auto& map) -> std::optional<std::string> {
    auto it = map.find(session_id);
    if (it == map.end()) return std::nullopt;
    return it->second.client_id;
  });
  if (!client_id) {
    runtime::write_line(runtime::Stream::out, fmt::format("[command] session not found: {}", session_id));
    return Reply{404, "Session not found"};
  }

  auto main_tx = state.main_conns->with([&](auto& map) -> std::optional<WsSender> {
    auto it = map.find(*client_id);
    if (it == map.end()) return std::nullopt;
    return it->second.tx;
  });
  if (!main_tx) {
    runtime::write_line(runtime::Stream::out, fmt::format("[command] client not connected: {}", *client_id));
    return Reply{400, "Client not connected"};
  }

  RunRequest run;
  run.session_id = std::move(session_id);
  run.main_tx = std::move(*main_tx);
  run.child_file_limit = state.child_file_limit;
  if (command == "terminal") {
    const char* shell = std::getenv("SHELL");
    run.program = shell && vel::is_valid_utf8(shell) ? shell : "/bin/zsh";
    run.is_terminal = true;
  } else {
    auto prepared = build_args_with_tempfile(command, body);
    if (!prepared) {
      runtime::write_line(runtime::Stream::err,
                          fmt::format("[command] failed to prepare command: {}", prepared.error().message));
      return Reply{500, prepared.error().message};
    }
    run.program = state.cli_path;
    run.args = std::move(prepared->args);
    run.temp_dir = std::move(prepared->temp_dir);
    run.read_back = prepared->read_back;
  }
  spawn_pty_command(state, std::move(run));
  return Reply{204, {}};
}

}  // namespace server
