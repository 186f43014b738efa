#pragma once
// Argument helpers of the plug-ins on top of the bridge's own (platform/webview/args.h).
#include <cstdint>
#include <string_view>

#include "platform/common/error.h"
#include "platform/webview/command.h"

namespace plugins {

// A required whole number in [0, max], with the bridge's argument errors.
vel::Result<uint64_t> take_id(const webview::Invoke& call, std::string_view key, uint64_t max = UINT64_MAX);

// Answers `call` with `result`'s error when it failed; true when it did.
template <class T>
bool rejected(const webview::Invoke& call, const vel::Result<T>& result) {
  if (result) return false;
  call.responder.reject(result.error().message);
  return true;
}

}  // namespace plugins
