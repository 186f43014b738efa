#pragma once
// The self-update plug-in's view of the running application. The shell registers the plug-in
// with plugins::updater_plugin (platform/plugins/plugins.h); native code that updates the
// application itself obtains its updater here.
#include "platform/common/error.h"
#include "platform/plugins/updater/updater.h"
#include "platform/webview/app_handle.h"

namespace plugins::updater {

// The updater built from the application context's "updater" section, the application's version
// and the options the plug-in was registered with. Fails when the plug-in is not registered or
// its configuration does not hold.
vel::Result<Updater> from_app(const webview::AppHandle& app);

}  // namespace plugins::updater
