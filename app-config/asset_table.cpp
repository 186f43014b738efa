#include "app-config/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <utility>

#include "platform/common/hex.h"
#include "platform/common/utf8.h"

namespace app_config {
namespace {

// The table stores no unpacked size, so the stream is decoded in chunks until it ends.
std::optional<std::string> unbrotli(std::string_view packed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  std::array<uint8_t, 16384> chunk;
  size_t avail_in = packed.size();
  const auto* next_in = reinterpret_cast<const uint8_t*>(packed.data());
  for (;;) {
    size_t avail_out = chunk.size();
    uint8_t* next_out = chunk.data();
    const BrotliDecoderResult r =
        BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - avail_out);
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean the entry is not one stream.
        if (avail_in != 0) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

}  // namespace

std::string decode_request_path(std::string_view path) {
  return vel::utf8_lossy(vel::percent_decode(path));
}

std::string content_type(std::string_view key, std::string_view bytes) {
  static constexpr std::pair<std::string_view, std::string_view> kByExtension[] = {
      {".html", "text/html"}, {".htm", "text/html"},          {".png", "image/png"},
      {".css", "text/css"},   {".js", "text/javascript"},     {".svg", "image/svg+xml"},
      {".json", "application/json"}, {".ico", "image/x-icon"},
  };
  const size_t slash = key.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(name.substr(dot));
    std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [e, type] : kByExtension) {
      if (ext == e) return std::string(type);
    }
  }
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  const size_t first = bytes.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && bytes[first] == '<') return "text/html";
  return "application/octet-stream";
}

std::optional<std::string> AssetTable::lookup(std::string_view key) const {
  const auto it = std::ranges::find(entries_, key, &PackedAsset::key);
  if (it == entries_.end()) return std::nullopt;
  return unbrotli(it->brotli);
}

std::optional<webview::Asset> AssetTable::serve(std::string_view request_path) const {
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = decode_request_path(request_path);
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";

  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
  for (const auto& key : candidates) {
    if (auto bytes = lookup(key)) {
      std::string type = content_type(key, *bytes);
      return webview::Asset{std::move(*bytes), std::move(type)};
    }
  }
  return std::nullopt;
}

}  // namespace app_config
