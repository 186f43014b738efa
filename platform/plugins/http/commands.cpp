#include "platform/plugins/http/commands.h"

#include <fmt/format.h>

#include "platform/acl/acl.h"
#include "platform/plugins/http/data_url.h"
#include "platform/url/url.h"
#include "platform/webview/args.h"
#include "platform/webview/command_table.h"

namespace plugins::http {
namespace {

std::string without_fragment(url::Url u) {
  u.fragment.reset();
  return u.href();
}

// The admission of a URL through the scope of the call that made the request.
vel::Result<acl::FetchAdmission> admit(const std::shared_ptr<const acl::Authority>& authority,
                                       const std::vector<acl::GrantEntry>& grants, const url::Url& target) {
  if (!authority) return vel::fail(fmt::format("url not allowed on the configured scope: {}", target.href()));
  return authority->admit_fetch(grants, target);
}

}  // namespace

bool Commands::handle(webview::Invoke& call, const std::shared_ptr<const acl::Authority>& authority) {
  struct Scope {
    Commands& self;
    const std::shared_ptr<const acl::Authority>& authority;
  };
  static constexpr webview::Entry<Scope, void> kCommands[] = {
      {"fetch", [](Scope& s, webview::Invoke& call) { s.self.fetch(call, s.authority); }},
      {"fetch_send",
       [](Scope& s, webview::Invoke& call) {
         auto rid = take_id(call, "rid");
         if (!rejected(call, rid)) s.self.client_->send(*rid, call.responder, call.document);
       }},
      {"fetch_read_body",
       [](Scope& s, webview::Invoke& call) {
         auto rid = take_id(call, "rid");
         if (!rejected(call, rid)) s.self.client_->read_body(*rid, call.responder, call.document);
       }},
  };
  Scope scope{*this, authority};
  return webview::run_entry(kCommands, scope, call);
}

void Commands::fetch(webview::Invoke& call, const std::shared_ptr<const acl::Authority>& authority) {
  auto raw = webview::require_arg(call, "clientConfig");
  if (rejected(call, raw)) return;
  auto config = read_client_config(**raw);
  if (rejected(call, config)) return;
  auto target = url::parse(config->url);
  if (rejected(call, target)) return;
  // The one test of the page's URL, before anything is prepared.
  auto admission = admit(authority, call.grants, *target);
  if (rejected(call, admission)) return;

  if (*admission == acl::FetchAdmission::kDataUrl) {
    auto decoded = decode_data_url(target->href());
    if (rejected(call, decoded)) return;
    ResponseHead head{200, "OK", {{"content-type", decoded->mime_type}}, target->href()};
    call.responder.resolve(client_->add_complete_response(std::move(head), std::move(decoded->body), call.document));
    return;
  }
  config->url = without_fragment(*target);
  auto admit_redirect = [authority, grants = call.grants](const url::Url& next) -> vel::Status {
    auto admitted = admit(authority, grants, next);
    if (!admitted) return std::unexpected(admitted.error());
    if (*admitted != acl::FetchAdmission::kNetwork)
      return vel::fail(fmt::format("scheme {} not supported", next.scheme));
    return vel::ok();
  };
  call.responder.resolve(client_->add_request(std::move(*config), std::move(admit_redirect), call.document));
}

}  // namespace plugins::http
