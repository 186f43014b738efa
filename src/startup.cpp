#include "src/startup.h"

#include <netdb.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app-config/app_context.h"
#include "build-settings/build_settings.h"
#include "oauth-loopback/plugin.h"
#include "platform/common/error.h"
#include "platform/plugins/plugins.h"
#include "platform/runtime/runtime.h"
#include "platform/webview/app.h"
#include "src/lib.h"
#include "src/menu.h"
#include "src/setup.h"

namespace shell {
namespace {

[[noreturn]] void fatal(const std::string& message) {
  runtime::write_line(runtime::Stream::err, message);  // kept lines go out at the exit too
  std::fflush(nullptr);
  std::exit(101);
}

// Uniform in [0, bound) from 32-bit draws, without modulo bias.
uint32_t uniform_below(const Draw& draw, uint32_t bound) {
  const uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
  for (;;) {
    uint32_t v = draw();
    if (v < limit) return v % bound;
  }
}

// The context is built on a thread of its own with a large stack.
webview::Context build_context() {
  struct Job {
    std::optional<vel::Result<webview::Context>> result;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  const int err = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        static_cast<Job*>(data)->result = app_config::build_app_context();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (err != 0) fatal("unable to create thread with 8MiB stack: " + vel::os_error_text(err));
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result)
    fatal("failed to create the generated application context: " +
          (job.result ? job.result->error().message : std::string("the thread ended without one")));
  return std::move(**job.result);
}

// Test builds take their release host's certificate, and may be pointed at a scratch copy of
// the executable so that an end-to-end test never replaces the binary it runs.
plugins::UpdaterOptions updater_options() {
  plugins::UpdaterOptions options;
  options.extra_ca_file = std::string(build_settings::extra_trusted_cert);
  if (!build_settings::updater_target_env.empty())
    if (const char* target = std::getenv(std::string(build_settings::updater_target_env).c_str()); target && *target)
      options.target = target;
  return options;
}

}  // namespace

uint32_t secure_draw() {
  uint32_t v = 0;
  for (;;) {
    ssize_t n = getrandom(&v, sizeof v, 0);
    if (n == sizeof v) return v;
    if (n < 0 && errno != EINTR) fatal("the system's random generator failed: " + vel::os_error_text(errno));
  }
}

std::string make_token(const Draw& draw) {
  std::string token;
  while (token.size() < kTokenLength) {
    const uint32_t i = draw() >> 26;
    if (i < 62) token.push_back(kTokenAlphabet[i]);
  }
  return token;
}

bool can_listen(const char* host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host, service.c_str(), &hints, &found) != 0) return false;
  bool ok = false;
  for (addrinfo* a = found; a && !ok; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    ok = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 && bind(fd, a->ai_addr, a->ai_addrlen) == 0 &&
         listen(fd, 128) == 0;
    close(fd);
  }
  freeaddrinfo(found);
  return ok;
}

std::optional<uint16_t> choose_port(const Draw& draw, std::span<const uint16_t> candidates) {
  std::vector<uint16_t> order(candidates.begin(), candidates.end());
  for (size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[uniform_below(draw, uint32_t(i))]);
  for (uint16_t port : order)
    if (can_listen("localhost", port)) return port;
  return std::nullopt;
}

void run() {
  const std::string token = make_token(secure_draw);
  const auto port = choose_port(secure_draw);
  if (!port) fatal("no free port available in desktop candidate set");
  HookState state{token, token, *port};

  webview::Builder builder;
  // Plug-ins in their order: self-update, process, OAuth loopback, URL opener, WebSocket
  // client, HTTP client.
  builder.plugin(plugins::updater_plugin(updater_options()));
  builder.plugin(plugins::process_plugin());
  builder.plugin(oauth::init());
  builder.plugin(plugins::opener_plugin());
  builder.plugin(plugins::websocket_plugin());
  builder.plugin(plugins::http_plugin());
  builder.setup([state = std::move(state)](const webview::AppHandle& app) mutable {
    return setup_hook(app, std::move(state));
  });
  builder.on_menu_event(menu_event_handler);
  builder.invoke_handler(native::command_table);
  // Test builds serve their dashboards from loopback with a certificate of their own.
  if (!build_settings::extra_trusted_cert.empty())
    builder.trust_certificate(std::string(build_settings::extra_trusted_cert), "localhost");

  webview::Context context = build_context();
  if (auto r = builder.run(std::move(context)); !r) fatal("error while running application: " + r.error().message);
}

}  // namespace shell
