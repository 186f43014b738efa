// server-harness TOKEN PORT: the local command server alone, for black-box tests. The server's
// own lines pass straight through; when the server asks the application to exit, the process
// exits with that status.
//
// So that tests need not wait for the production limits, the environment may shorten them:
//   SERVER_HARNESS_TIME_LIMIT_MS   request time limit and WebSocket handshake time limit
//   SERVER_HARNESS_IDLE_LIMIT_MS   WebSocket idle limit (a ping at half of it)
//   SERVER_HARNESS_MAX_UNADMITTED  connections kept that have not shown the token yet
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <chrono>
#include <string>

#include "src/server/mod.h"

namespace {

// A positive number from the environment, or nothing.
std::optional<unsigned long> env_number(const char* name) {
  const char* text = std::getenv(name);
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (*end || value == 0) {
    std::fprintf(stderr, "invalid %s: %s\n", name, text);
    std::exit(2);
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: server-harness TOKEN PORT\n");
    return 2;
  }
  char* end = nullptr;
  const unsigned long port = std::strtoul(argv[2], &end, 10);
  if (!*argv[2] || *end || port > 65535) {
    std::fprintf(stderr, "invalid port: %s\n", argv[2]);
    return 2;
  }

  std::promise<int> exit_status;
  std::once_flag once;
  server::App app([&](int status) { std::call_once(once, [&] { exit_status.set_value(status); }); });
  http::ServeOptions limits;
  if (auto ms = env_number("SERVER_HARNESS_TIME_LIMIT_MS")) limits.request_time_limit = std::chrono::milliseconds(*ms);
  if (auto ms = env_number("SERVER_HARNESS_IDLE_LIMIT_MS")) limits.socket_idle_limit = std::chrono::milliseconds(*ms);
  if (auto n = env_number("SERVER_HARNESS_MAX_UNADMITTED")) limits.max_unadmitted = *n;
  server::start(app, argv[1], static_cast<uint16_t>(port), limits);

  const int status = exit_status.get_future().get();
  std::fflush(stdout);
  std::fflush(stderr);
  // Runtime threads are still running: leave without running destructors under them.
  _exit(status);
}
