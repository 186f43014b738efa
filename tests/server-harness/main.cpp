// server-harness TOKEN PORT: the local command server alone, for black-box tests. The server's
// own lines pass straight through; when the server asks the application to exit, the process
// exits with that status.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>

#include "platform/runtime/runtime.h"
#include "src/server/mod.h"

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
  server::start(app, argv[1], static_cast<uint16_t>(port));

  const int status = exit_status.get_future().get();
  runtime::flush_lines();
  std::fflush(stdout);
  std::fflush(stderr);
  // Runtime threads are still running: leave without running destructors under them.
  _exit(status);
}
