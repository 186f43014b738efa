#pragma once
// The URL opener's command table:
//   open_url {url, with?}      -> null (the URL admitted by the opener's scope first)
//   reveal_item_in_dir {path}  -> null
#include <memory>

#include "platform/webview/command.h"

namespace acl {
class Authority;
}

namespace plugins::opener {

bool handle(webview::Invoke& call, const std::shared_ptr<const acl::Authority>& authority);

}  // namespace plugins::opener
