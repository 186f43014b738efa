#pragma once
// Values fixed at build time (CMake cache variables in build-settings/CMakeLists.txt).
// A library reads them through these declarations; the executable decides, by the definition
// library it links, whether they are the production values or the test build's. The two
// constants are the same in every build; they live here because several modules share them.
#include <cstdint>
#include <string_view>

namespace build_settings {

extern const std::string_view dashboard_origin;     // production dashboard, https
extern const std::string_view staging_origin;       // staging dashboard, https
inline constexpr std::string_view development_origin = "http://localhost:3000";
extern const std::string_view tool_release_host;    // serves /channels/{channel}/velmot-*.tar.gz
extern const std::string_view desktop_manifest_url; // the self-update release manifest
extern const std::string_view updater_pubkey;       // base64 of a minisign public-key file
extern const std::string_view extra_trusted_cert;   // PEM file trusted for localhost; empty in production
// Test builds: the environment variable that names the executable an update replaces; empty in
// production, where it is always the running executable.
extern const std::string_view updater_target_env;
extern const std::string_view splash_probe_script;  // test builds: a script for the splash window; empty in production

// The local server listens on one of these (the shell picks it at start); the page's HTTP
// client may reach all of them, since the page cannot know in advance which one it got.
inline constexpr uint16_t server_ports[] = {51050, 51051, 51052, 51053, 51054};

}  // namespace build_settings
