// The "image" group: images that pages make and hold by id (image.h), and read back.
#include "platform/webview/groups.h"
#include "platform/webview/image.h"

namespace webview::detail {
namespace {

using nlohmann::json;

Answer hold(AppCore& core, const Invoke& call, vel::Result<Image> image) {
  if (!image) return std::unexpected(image.error());
  return core.add_resource(std::make_shared<ImageResource>(std::move(*image)), call.webview_label);
}

vel::Result<std::shared_ptr<ImageResource>> held_image(AppCore& core, const Invoke& call) {
  auto rid = take_u32(call, "rid");
  if (!rid) return std::unexpected(rid.error());
  return core.resource<ImageResource>(*rid, call.webview_label, "an image");
}

Answer new_image(AppCore& core, Invoke& call) { return hold(core, call, pixels_arg(call)); }

Answer from_bytes(AppCore& core, Invoke& call) {
  auto bytes = take_bytes(call, "bytes");
  if (!bytes) return std::unexpected(bytes.error());
  return hold(core, call, decode_image(*bytes));
}

Answer from_path(AppCore& core, Invoke& call) {
  auto path = take_string(call, "path");
  if (!path) return std::unexpected(path.error());
  return hold(core, call, load_image(*path));
}

Answer rgba(AppCore& core, Invoke& call) {
  auto image = held_image(core, call);
  if (!image) return std::unexpected(image.error());
  return json((*image)->image.rgba);
}

Answer size(AppCore& core, Invoke& call) {
  auto image = held_image(core, call);
  if (!image) return std::unexpected(image.error());
  return json{{"width", (*image)->image.width}, {"height", (*image)->image.height}};
}

constexpr Entry kImageCommands[] = {
    {"new", new_image},
    {"from_bytes", from_bytes},
    {"from_path", from_path},
    {"rgba", rgba},
    {"size", size},
};

}  // namespace

std::span<const Entry> image_handlers() { return kImageCommands; }

}  // namespace webview::detail
