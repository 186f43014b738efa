// What deciding a page call costs with the application's own table, next to parsing the caller's
// URL alone (which every remote decision does once), and what serving an embedded asset costs.
#include <chrono>
#include <cstdio>
#include <string>

#include "app-config/app_context.h"
#include "app-config/asset_table.h"
#include "bench/common/timing.h"
#include "platform/acl/acl.h"

namespace {

template <class F>
double ns_per_run(F&& f) {
  return std::chrono::duration<double, std::nano>(bench::time_per_call(f, std::chrono::milliseconds(300), 100)).count();
}

}  // namespace

int main() {
  auto context = app_config::build_app_context();
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().message.c_str());
    return 1;
  }
  const acl::Authority& acl = *context->authority;
  const acl::CallOrigin dashboard{false, "https://app.velmot.dev/"};
  const acl::CallOrigin local{true, ""};
  volatile size_t sink = 0;

  const double parse = ns_per_run([&] { sink = sink + url::parse(dashboard.url)->path.size(); });
  const struct {
    const char* what;
    std::string name;
    const acl::CallOrigin& origin;
  } cases[] = {
      {"granted, remote", "plugin:event|listen", dashboard},
      {"granted, remote, 8 entries", "plugin:process|restart", dashboard},
      {"granted, local", "plugin:event|listen", local},
      {"own command, remote", "install_velmot", dashboard},
      {"refused, not in table", "plugin:window|set_title", dashboard},
  };
  std::printf("%-35s %9.0f ns\n", "baseline: url::parse of caller", parse);
  for (const auto& c : cases) {
    const double ns = ns_per_run([&] { sink = sink + acl.decide(c.name, "main", "main", c.origin).has_value(); });
    std::printf("decide %-28s %9.0f ns   ratio to baseline %.2f\n", c.what, ns, ns / parse);
  }

  auto route = acl.decide("plugin:http|fetch", "main", "main", dashboard);
  const auto target = url::parse("http://localhost:51054/session");
  const double fetch = ns_per_run([&] { sink = sink + acl.admit_fetch(route->grants, *target).has_value(); });
  std::printf("%-35s %9.0f ns\n", "admit_fetch (5 entries)", fetch);

  const double splash = ns_per_run([&] { sink = sink + context->assets->serve("/splashscreen.html")->bytes.size(); });
  const double icon = ns_per_run([&] { sink = sink + context->assets->serve("/icon.png")->bytes.size(); });
  std::printf("%-35s %9.0f ns\n%-35s %9.0f ns\n", "serve /splashscreen.html", splash, "serve /icon.png", icon);
  return 0;
}
