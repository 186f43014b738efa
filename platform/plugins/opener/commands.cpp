#include "platform/plugins/opener/commands.h"

#include <fmt/format.h>

#include "platform/acl/acl.h"
#include "platform/plugins/opener/opener.h"
#include "platform/runtime/runtime.h"
#include "platform/url/url.h"
#include "platform/webview/args.h"
#include "platform/webview/command_table.h"

namespace plugins::opener {
namespace {

// Launching forks and talks to the session bus: never on the UI thread.
void answer_later(const webview::Responder& responder, std::function<vel::Status()> work) {
  runtime::spawn_blocking([responder, work = std::move(work)] {
    auto done = work();
    done ? responder.resolve(nullptr) : responder.reject(done.error().message);
  });
}

// What the opener's commands share: the authority that admits what they open.
struct Opening {
  const std::shared_ptr<const acl::Authority>& authority;
};

void open_url(Opening& opening, webview::Invoke& call) {
  const auto& authority = opening.authority;
  auto url = webview::take_string(call, "url");
  if (rejected(call, url)) return;
  auto with_arg = webview::find_arg(call, "with");
  if (rejected(call, with_arg)) return;
  std::optional<std::string> with;
  if (*with_arg && !(*with_arg)->is_null()) {
    if (!(*with_arg)->is_string())
      return call.responder.reject(
          webview::invalid_args("with", call.command, webview::invalid_type(**with_arg, "a string")));
    with = (*with_arg)->get<std::string>();
  }
  vel::Status admitted =
      authority ? authority->admit_open_url(call.grants, *url, with)
                : vel::fail(fmt::format("Not allowed to open url {}{}", *url, with ? " with " + *with : ""));
  if (rejected(call, admitted)) return;
  // The handler gets the URL as the parser writes it back, and that text passes the same test:
  // what is opened is what was checked, whichever parser the handler (a browser, a mail
  // program) brings, and a text no browser would read as a URL is opened by nobody.
  auto target = url::parse(*url);
  if (rejected(call, target)) return;
  std::string href = target->href();
  if (href != *url) {
    admitted = authority->admit_open_url(call.grants, href, with);
    if (rejected(call, admitted)) return;
  }
  answer_later(call.responder, [url = std::move(href), with] { return open_with(url, with); });
}

void reveal(Opening&, webview::Invoke& call) {
  auto path = webview::take_string(call, "path");
  if (rejected(call, path)) return;
  answer_later(call.responder, [path = *path] { return reveal_item_in_dir(path); });
}

constexpr webview::Entry<Opening, void> kCommands[] = {
    {"open_url", open_url},
    {"reveal_item_in_dir", reveal},
};

}  // namespace

bool handle(webview::Invoke& call, const std::shared_ptr<const acl::Authority>& authority) {
  Opening opening{authority};
  return webview::run_entry(kCommands, opening, call);
}

}  // namespace plugins::opener
