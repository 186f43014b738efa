#pragma once
// The local command server's entry.
#include <cstdint>
#include <string>

#include "platform/http/server.h"
#include "src/server/state.h"

namespace server {

// Resolves the tool, makes the state, binds "localhost:{port}" and serves on the shared runtime
// for the life of the process. Returns at once; failures are printed, never reported. The
// limits on what a peer may hold keep their defaults except in test programs.
void start(App app, std::string token, uint16_t port, http::ServeOptions limits = {});

// "/usr/local/bin/velmot" when it exists, else the first executable "velmot" on PATH, else the
// bare name after a warning line.
std::string resolve_velmot_bin();

}  // namespace server
