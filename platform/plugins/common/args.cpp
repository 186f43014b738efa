#include "platform/plugins/common/args.h"

#include "platform/webview/args.h"

namespace plugins {

vel::Result<uint64_t> take_id(const webview::Invoke& call, std::string_view key, uint64_t max) {
  auto found = webview::require_arg(call, key);
  if (!found) return std::unexpected(found.error());
  const nlohmann::json& v = **found;
  const bool whole = v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
  if (!whole || v.get<uint64_t>() > max)
    return vel::fail(webview::invalid_args(key, call.command, webview::invalid_type(v, "a whole number")));
  return v.get<uint64_t>();
}

}  // namespace plugins
