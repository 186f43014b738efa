#pragma once
// The command bridge's view of one page call, and the command tables that answer it.
//
// The page calls `__DESKTOP__.core.invoke(name, args)`. The bridge learns the calling window,
// web view and page origin from the engine (never from the page's data), lets the authority
// decide, and then hands the call to a plug-in's table ("plugin:NAME|cmd") or to the
// application's own table (bare names). A table answers through the responder, exactly once,
// possibly later and from another thread.
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/acl/acl.h"
#include "platform/webview/app_handle.h"

namespace webview {

// The call's argument payload: a JSON value (usually an object), or raw bytes when the page
// passed an ArrayBuffer or typed array.
using Payload = std::variant<nlohmann::json, std::string>;

// Answers one call. Copies share one answer: the first resolve or reject wins, later ones are
// ignored. A responder dropped without an answer rejects the call so that no page promise is
// left pending forever.
class Responder {
 public:
  Responder() = default;
  explicit Responder(std::function<void(bool ok, nlohmann::json value)> deliver);
  void resolve(nlohmann::json value) const;
  void reject(nlohmann::json value) const;
  // Shorthands: reject with a JSON string.
  void reject(std::string message) const { reject(nlohmann::json(std::move(message))); }
  void reject(const char* message) const { reject(nlohmann::json(message)); }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Where the calling page is: the application's own content, or a remote page by its URL
// (the calling frame's origin as the engine reports it, followed by "/").
using CallOrigin = acl::CallOrigin;

struct Invoke {
  std::string command;       // a plug-in's own command name (after "|"), or the bare name
  std::string full_name;     // the name exactly as the page called it
  Payload payload;
  std::string window_label;
  std::string webview_label;
  // The document that made the call: what the call starts (callbacks, connections, streamed
  // requests, downloads) belongs to it and ends when the window commits its next load.
  uint64_t document = 0;
  CallOrigin origin;
  std::vector<acl::GrantEntry> grants;  // the entries that admitted the call, for scopes
  Responder responder;
  AppHandle app;
};

// A command table: answers the call (now or later) and returns true, or returns false when it
// has no command of that name, and the bridge answers "Command {} not found".
using CommandTable = std::function<bool(Invoke& call)>;

// A framework plug-in: a name ("http" answers "plugin:http|..."), its command table, its page
// API script (attached to __DESKTOP__), and optional start and exit hooks.
struct Plugin {
  std::string name;
  CommandTable commands;
  std::string page_api_script;
  std::function<void(AppHandle)> on_start;  // once the event loop runs, on the UI thread
  std::function<void(AppHandle)> on_exit;   // when the application exits, on the UI thread
  // When a document has gone (its window committed another load, or closed), on the UI thread:
  // end what it started. Must not block.
  std::function<void(AppHandle, uint64_t document)> on_document_end;
};

}  // namespace webview
