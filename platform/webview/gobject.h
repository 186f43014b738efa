#pragma once
// The GLib holders (platform/glib/holders.h) and the web-view layer's own kinds beside them:
// WebKit user scripts, GDK pixbufs and cursors.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/glib/callbacks.h"
#include "platform/glib/holders.h"

namespace webview::gobj {

using namespace ::gobj;

using UserScript = std::unique_ptr<WebKitUserScript, Releaser<webkit_user_script_unref>>;
using Pixbuf = Ptr<GdkPixbuf>;
using Cursor = Ptr<GdkCursor>;

}  // namespace webview::gobj
