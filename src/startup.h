#pragma once
// Start-up: the session token, the server port, and `run`, which assembles the application and
// enters the event loop.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "build-settings/build_settings.h"

namespace shell {

inline constexpr const char* kTokenAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr size_t kTokenLength = 32;

// One 32-bit value from a cryptographically secure generator.
using Draw = std::function<uint32_t()>;
// The operating system's generator (getrandom).
uint32_t secure_draw();

// 32 characters; each from the top six bits of one draw, draws of 62 or 63 redrawn.
std::string make_token(const Draw& draw);

// The candidates in a uniformly random order (Fisher-Yates with `draw`), each probed in turn:
// the first that can listen on "localhost" (any of its addresses, in the resolver's order) is
// closed again and answered.
std::optional<uint16_t> choose_port(const Draw& draw,
                                    std::span<const uint16_t> candidates = build_settings::server_ports);

// Whether a listening socket can be opened on `host`:`port` right now (it is closed at once).
bool can_listen(const char* host, uint16_t port);

// Everything from the token to the end of the event loop; fatal failures end the process with
// status 101 and a diagnostic line.
void run();

}  // namespace shell
