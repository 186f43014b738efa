#pragma once
// A signed release on the local HTTPS release host, and the executable it would replace, for
// the page-boundary tests. The release comes in a piece every 0.2 s (two minutes in all) until
// serve() is told otherwise.
#include <fmt/format.h>

#include <filesystem>

#include "platform/plugins/plugins.h"
#include "tests/fixtures/https_host.h"
#include "tests/updater/fixtures.h"
#include "tests/webview/fixture.h"

namespace plugins_test {

struct UpdateRelease {
  static constexpr const char* kName = "velmot-desktop-linux-x86_64";
  const std::string release_path = std::string("/files/") + kName;
  updater_test::Keys keys;
  updater_test::TempDir root;
  std::filesystem::path target = root.path / "install" / "app";
  test_host::HttpsHost host{root.path / "routes.json"};

  UpdateRelease() {
    updater_test::write_file(target, "the running build");
    std::filesystem::permissions(target, std::filesystem::perms::owner_all);
    std::string bytes;
    for (int i = 0; bytes.size() < 600'000; ++i) bytes += fmt::format("release byte run {}\n", i);
    updater_test::write_file(root.path / kName, bytes);
    const std::string signature =
        keys.sign(root.path / kName, fmt::format("timestamp:1 file:{} version:2.0.0", kName));
    updater_test::write_file(
        root.path / "latest.json",
        nlohmann::json({{"version", "2.0.0"},
                        {"platforms", {{"linux-x86_64", {{"url", host.url(release_path)}, {"signature", signature}}}}}})
            .dump());
    serve(nlohmann::json{{"chunks", std::vector<int>(600, 1000)}});
  }

  // The release route's settings (see tests/fixtures/https_host.py), beside the latest.json route.
  void serve(nlohmann::json release) const {
    release["file"] = (root.path / kName).string();
    host.set_routes({{"/latest.json", {{"file", (root.path / "latest.json").string()}}}, {release_path, release}});
  }

  // The updater plug-in on this release, configured in `h`.
  void configure(webview_test::Harness& h) const {
    h.extra_plugins.push_back(plugins::updater_plugin({.target = target, .extra_ca_file = test_host::cert_file()}));
    h.plugin_config["updater"] = {{"endpoints", {host.url("/latest.json")}}, {"pubkey", keys.configured}};
  }
};

}  // namespace plugins_test
