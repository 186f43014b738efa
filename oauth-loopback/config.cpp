#include <fmt/format.h>

#include "oauth-loopback/plugin.h"
#include "platform/json/json.h"
#include "platform/webview/args.h"

namespace oauth {
namespace {

std::unexpected<vel::Error> invalid_type(const nlohmann::json& value, std::string_view expected) {
  return vel::fail(webview::invalid_type(value, expected));
}

vel::Result<std::optional<std::vector<uint16_t>>> decode_ports(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_array()) return invalid_type(value, "a sequence");
  std::vector<uint16_t> ports;
  for (const auto& element : value) {
    auto port = decode_port(element);
    if (!port) return std::unexpected(port.error());
    ports.push_back(*port);
  }
  return ports;
}

vel::Result<std::optional<std::string>> decode_response(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) return invalid_type(value, "a string");
  return value.get<std::string>();
}

}  // namespace

vel::Result<uint16_t> decode_port(const nlohmann::json& value) {
  if (value.is_number_unsigned() || value.is_number_integer()) {
    if (value.is_number_unsigned() ? value.get<uint64_t>() <= 65535
                                   : (value.get<int64_t>() >= 0 && value.get<int64_t>() <= 65535)) {
      return static_cast<uint16_t>(value.get<int64_t>());
    }
    return vel::fail(fmt::format("invalid value: {}, expected u16", json::describe(value)));
  }
  return invalid_type(value, "u16");
}

vel::Result<std::optional<OauthConfig>> decode_config(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  OauthConfig config;
  if (value.is_object()) {
    // The members are visited in the byte order of their keys: "ports" before "response".
    for (const auto& [key, member] : value.items()) {
      if (key == "ports") {
        auto ports = decode_ports(member);
        if (!ports) return std::unexpected(ports.error());
        config.ports = std::move(*ports);
      } else if (key == "response") {
        auto response = decode_response(member);
        if (!response) return std::unexpected(response.error());
        config.response = std::move(*response);
      }
    }
    return config;
  }
  if (value.is_array()) {
    const auto length_error = [&](std::string_view expected) {
      return vel::fail(fmt::format("invalid length {}, expected {}", value.size(), expected));
    };
    if (value.empty()) return length_error("struct OauthConfig with 2 elements");
    auto ports = decode_ports(value[0]);
    if (!ports) return std::unexpected(ports.error());
    config.ports = std::move(*ports);
    if (value.size() == 1) return length_error("struct OauthConfig with 2 elements");
    auto response = decode_response(value[1]);
    if (!response) return std::unexpected(response.error());
    config.response = std::move(*response);
    if (value.size() > 2) return length_error("fewer elements in array");
    return config;
  }
  return invalid_type(value, "struct OauthConfig");
}


}  // namespace oauth
