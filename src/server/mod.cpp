#include "src/server/mod.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/http/server.h"
#include "platform/runtime/runtime.h"
#include "src/server/routes.h"
#include "src/tool_path.h"

namespace server {

std::string resolve_velmot_bin() {
  const std::string installed = tool_path::link().string();
  struct stat st{};
  if (::stat(installed.c_str(), &st) == 0) return installed;

  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    for (;;) {
      const size_t colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      std::string candidate(dir);
      if (!candidate.empty() && candidate.back() != '/') candidate += '/';
      candidate += "velmot";
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  runtime::write_line(runtime::Stream::err, "Warning: 'velmot' binary not found");
  return "velmot";
}

namespace {

// Every connection and terminal takes a descriptor; the soft limit (often 1,024) would stop a
// busy dashboard long before the hard one. The server waits with epoll, so no select() limit
// applies. Answers the soft limit the process had before, which its terminal children get back
// (programs that use select() break on descriptors past 1,024), when it was raised.
std::optional<uint64_t> raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return std::nullopt;
  const uint64_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  return before;
}

}  // namespace

void start(App app, std::string token, uint16_t port, http::ServeOptions limits) {
  const auto child_file_limit = raise_descriptor_limit();
  // Resolving the address may block, so the start runs on the blocking pool.
  runtime::spawn_blocking([app = std::move(app), token = std::move(token), port, limits,
                           child_file_limit]() mutable {
    AppState state;
    state.child_file_limit = child_file_limit;
    state.cli_path = resolve_velmot_bin();
    state.started_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    state.main_conns = std::make_shared<MainConns>();
    state.sessions = std::make_shared<Sessions>();
    state.token = std::move(token);
    state.app = std::move(app);

    auto router = std::make_shared<const http::Router>(build_router(std::move(state)));
    auto listener = http::bind_first("localhost", port);
    if (!listener) {
      runtime::write_line(runtime::Stream::err,
                          "Failed to bind to port " + std::to_string(port) + ": " + listener.error().message);
      return;
    }
    runtime::write_line(runtime::Stream::out, "Velmot server listening on localhost:" + std::to_string(port));
    if (auto served = http::serve(std::move(*listener), std::move(router), limits); !served) {
      runtime::write_line(runtime::Stream::err, "Server error: " + served.error().message);
    }
  });
}

}  // namespace server
