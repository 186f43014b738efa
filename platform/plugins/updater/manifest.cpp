#include "platform/plugins/updater/manifest.h"

#include <fmt/format.h>

#include "platform/json/json.h"
#include "platform/url/url.h"

namespace plugins::updater {
namespace {

vel::Result<Release> read(std::string_view text, std::string_view platform) {
  auto doc = json::parse(text);
  if (!doc) return vel::fail(doc.error().detail());
  if (!doc->is_object()) return vel::fail("expected an object");

  // A required text member, or an optional one (absent or null).
  auto text_of = [](const json::Value& object, const std::string& key, const std::string& name,
                    bool required) -> vel::Result<std::optional<std::string>> {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
      if (required) return vel::fail(fmt::format("missing field `{}`", name));
      return std::nullopt;
    }
    if (!it->is_string()) return vel::fail(fmt::format("`{}` must be a string", name));
    return it->get<std::string>();
  };

  Release release;
  auto version = text_of(*doc, "version", "version", true);
  if (!version) return std::unexpected(version.error());
  release.version = **version;
  auto parsed = semver::parse(release.version);
  if (!parsed) return vel::fail(fmt::format("`version` is not a semantic version: {}", parsed.error().message));
  release.parsed = std::move(*parsed);
  auto pub_date = text_of(*doc, "pub_date", "pub_date", false);
  if (!pub_date) return std::unexpected(pub_date.error());
  release.pub_date = std::move(*pub_date);
  auto notes = text_of(*doc, "notes", "notes", false);
  if (!notes) return std::unexpected(notes.error());
  release.notes = std::move(*notes);

  const auto platforms = doc->find("platforms");
  if (platforms == doc->end()) return vel::fail("missing field `platforms`");
  if (!platforms->is_object()) return vel::fail("`platforms` must be an object");
  const auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end()) return vel::fail(fmt::format("no release for {}", platform));
  const std::string prefix = fmt::format("platforms.{}.", platform);
  if (!entry->is_object()) return vel::fail(fmt::format("`platforms.{}` must be an object", platform));

  auto url_text = text_of(*entry, "url", prefix + "url", true);
  if (!url_text) return std::unexpected(url_text.error());
  release.url = **url_text;
  auto url = url::parse(release.url);
  if (!url) return vel::fail(fmt::format("`{}url` is not a URL: {}", prefix, url.error().message));
  if (url->scheme != "https") return vel::fail(fmt::format("`{}url` must be an https URL", prefix));
  const size_t slash = url->path.rfind('/');
  release.file_name = slash == std::string::npos ? url->path : url->path.substr(slash + 1);
  if (release.file_name.empty()) return vel::fail(fmt::format("`{}url` names no file", prefix));

  auto signature = text_of(*entry, "signature", prefix + "signature", true);
  if (!signature) return std::unexpected(signature.error());
  if ((*signature)->empty()) return vel::fail(fmt::format("`{}signature` is empty", prefix));
  release.signature = **signature;
  return release;
}

}  // namespace

vel::Result<Release> read_manifest(std::string_view text, std::string_view platform) {
  auto release = read(text, platform);
  if (!release) return vel::fail("Invalid release manifest: " + release.error().message);
  return release;
}

}  // namespace plugins::updater
