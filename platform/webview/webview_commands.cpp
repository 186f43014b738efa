// The "webview" group: the web views (one per window here), their size and place in the window,
// the inspector, and windows that pages create.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "platform/webview/groups.h"

namespace webview::detail {
namespace {

using nlohmann::json;

json webview_json(const WindowState& w) { return {{"label", w.label}, {"windowLabel", w.label}}; }

Answer get_all_webviews(AppCore& core, Invoke&) {
  json list = json::array();
  for (auto& [label, w] : core.windows) list.push_back(webview_json(*w));
  return list;
}

json webview_size(WindowState& w) {
  GtkAllocation a;
  gtk_widget_get_allocation(GTK_WIDGET(w.view), &a);
  return size_json(a.width * scale_of(w), a.height * scale_of(w));
}

json webview_position(WindowState& w) {
  int x = 0, y = 0;
  gtk_widget_translate_coordinates(GTK_WIDGET(w.view), w.window, 0, 0, &x, &y);
  return position_json(x * scale_of(w), y * scale_of(w));
}

json internal_toggle_devtools(WindowState& w) {
  WebKitSettings* settings = webkit_web_view_get_settings(w.view);
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(w.view);
  if (webkit_web_inspector_get_web_view(inspector)) {
    webkit_web_inspector_close(inspector);
  } else {
    webkit_web_inspector_show(inspector);
  }
  return json(nullptr);
}

// ---- created windows ----

// Labels of windows a page creates: what event names allow, so they are safe in any text.
bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > 128) return false;
  for (char c : label)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  return true;
}

// What a created window may show: a web page, or a page of the application's own content.
vel::Result<std::string> created_content(const std::string& url) {
  if (url.empty()) return std::string("index.html");
  auto colon = url.find(':');
  auto slash = url.find('/');
  if (colon == std::string::npos || (slash != std::string::npos && slash < colon)) return url;  // a local page
  const std::string scheme = url.substr(0, colon);
  if (scheme == "http" || scheme == "https") return url;
  return vel::fail(fmt::format("a window cannot be opened on `{}`: only http, https and the application's own pages", url));
}

// The fields of create_webview_window's `options`, each absent or null for its default. A field
// of the wrong type reads as its default; the first such field is the call's failure.
class Options {
 public:
  Options(const json& options, const std::string& command) : o_(options), command_(command) {}

  std::string text(const char* key, std::string fallback) {
    if (absent(key)) return fallback;
    if (!o_[key].is_string()) return wrong(key, "a string", std::move(fallback));
    return o_[key].get<std::string>();
  }
  int size(const char* key, int fallback) {
    if (absent(key)) return fallback;
    if (!o_[key].is_number() || o_[key].get<double>() < 1 || o_[key].get<double>() > 100000)
      return wrong(key, "a size in pixels", fallback);
    return static_cast<int>(o_[key].get<double>());
  }
  bool flag(const char* key, bool fallback) {
    if (absent(key)) return fallback;
    if (!o_[key].is_boolean()) return wrong(key, "a boolean", fallback);
    return o_[key].get<bool>();
  }
  const std::optional<vel::Error>& failure() const { return failure_; }

 private:
  bool absent(const char* key) const { return !o_.contains(key) || o_[key].is_null(); }
  template <class T>
  T wrong(const char* key, std::string_view expected, T fallback) {
    if (!failure_)
      failure_ = vel::Error{invalid_args("options", command_, fmt::format("`{}`: {}", key, invalid_type(o_[key], expected)))};
    return fallback;
  }
  const json& o_;
  const std::string& command_;
  std::optional<vel::Error> failure_;
};

vel::Result<WindowSettings> created_settings(const Invoke& call) {
  auto found = require_arg(call, "options");
  if (!found) return std::unexpected(found.error());
  const json& o = **found;
  if (!o.is_object()) return vel::fail(invalid_args("options", call.command, invalid_type(o, "a map")));
  Options options(o, call.command);
  WindowSettings s;
  s.label = options.text("label", "");
  s.content = options.text("url", "");
  s.title = options.text("title", "");
  s.width = options.size("width", 800);
  s.height = options.size("height", 600);
  s.visible = options.flag("visible", true);
  s.center = options.flag("center", false);
  if (options.failure()) return std::unexpected(*options.failure());
  return s;
}

Answer create_webview_window(AppCore& core, Invoke& call) {
  auto s = created_settings(call);
  if (!s) return std::unexpected(s.error());
  const std::string label = s->label;
  if (!valid_label(label))
    return vel::fail("a window label is 1 to 128 letters, digits, `-`, `/`, `:` and `_`; got `" + label + "`");
  const auto& reserved = core.context.reserved_window_labels;
  if (std::find(reserved.begin(), reserved.end(), label) != reserved.end())
    return vel::fail("the window label `" + label + "` belongs to one of the application's own windows");
  auto content = created_content(s->content);
  if (!content) return std::unexpected(content.error());
  // A created window carries none of its creator's start-up scripts: the page API alone, and
  // whatever the grants give its label.
  s->content = *content;
  auto built = build_window(core, std::move(*s));
  if (!built) return std::unexpected(built.error());
  if (auto* w = core.find_window(label)) w->created_by = call.webview_label;
  return webview_json(*core.find_window(label));
}

constexpr Entry kWebviewCommands[] = {
    {"get_all_webviews", get_all_webviews},
    {"webview_size", on_window<webview_size>},
    {"webview_position", on_window<webview_position>},
    {"internal_toggle_devtools", on_window<internal_toggle_devtools>},
    {"create_webview_window", create_webview_window},
};

}  // namespace

std::span<const Entry> webview_handlers() { return kWebviewCommands; }

}  // namespace webview::detail
