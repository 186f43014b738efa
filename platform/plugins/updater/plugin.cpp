/*
 * Exposes the self-update engine to pages: a script adds a frozen `updater` object to the page
 * bridge, and four commands answer it. A check builds an Updater through from_app, keeps a found
 * release as an Offer under a numeric id, and hands the page only that id and display fields;
 * download, install and download_and_install find the offer again by that id. Network and disk
 * work runs in runtime::spawn_blocking jobs. Running downloads are registered under the page's
 * document, so the page ending or the application exiting cancels them, and exit also drops
 * verified files that were never installed.
 */
#include "platform/plugins/updater/plugin.h"

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/webview/args.h"
#include "platform/webview/command_table.h"
#include "platform/plugins/common/registry.h"
#include "platform/plugins/plugins.h"
#include "platform/runtime/runtime.h"
#include "platform/webview/app_handle.h"
#include "platform/webview/context.h"

namespace plugins {
namespace {

// __DESKTOP__.updater.check() -> null, or an update {version, currentVersion, date, notes} with
// download(onEvent), install() and downloadAndInstall(onEvent). onEvent gets
// {type: 'progress', length, total} for every chunk (total null when the size is not announced)
// and {type: 'finished'} once the whole file has arrived, before it is verified. A download
// that succeeds resolves only after its events have all been delivered.
const char* const kUpdaterPageApi = R"js((function () {
  'use strict';
  const d = window.__DESKTOP__;
  const internals = window.__DESKTOP_INTERNALS__;
  if (!d || !internals || d.updater) return;
  const invoke = d.core.invoke;

  async function withEvents(command, id, onEvent) {
    let finished;
    const done = new Promise((resolve) => { finished = resolve; });
    const callback = internals.transformCallback((e) => {
      if (e.payload.type === 'finished') finished();
      if (typeof onEvent === 'function') {
        try { onEvent(e.payload); } catch (error) { console.error(error); }
      }
    });
    try {
      const value = await invoke(command, { id, onEvent: callback });
      await done;
      return value;
    } finally {
      // Events of a failed download may still be on their way.
      setTimeout(() => internals.unregisterCallback(callback), 1000);
    }
  }

  class Update {
    constructor(info) {
      Object.defineProperties(this, {
        id: { value: info.id, enumerable: true },
        version: { value: info.version, enumerable: true },
        currentVersion: { value: info.currentVersion, enumerable: true },
        date: { value: info.date, enumerable: true },
        notes: { value: info.notes, enumerable: true },
      });
    }
    download(onEvent) { return withEvents('plugin:updater|download', this.id, onEvent); }
    install() { return invoke('plugin:updater|install', { id: this.id }); }
    downloadAndInstall(onEvent) { return withEvents('plugin:updater|download_and_install', this.id, onEvent); }
  }

  Object.defineProperty(d, 'updater', {
    value: Object.freeze({
      check: async () => {
        const info = await invoke('plugin:updater|check');
        return info ? new Update(info) : null;
      },
    }),
    writable: false, enumerable: true, configurable: false,
  });
})();
)js";

// Guards g_options, which updater_plugin writes and from_app reads from worker threads; a reader
// copies the shared_ptr under the lock and uses the options after releasing it.
std::mutex g_options_mutex;
std::shared_ptr<const UpdaterOptions> g_options;

// What the page holds of an offer: it names the offer by id, never a URL or a signature.
struct Offer {
  updater::Updater updater;
  updater::Update update;
  // Guards only `downloaded`: keep and take can run on different worker threads for the same
  // offer.
  std::mutex mutex;
  std::optional<updater::Downloaded> downloaded;  // verified, waiting for install

  // Assigning over an earlier verified file destroys that Downloaded, which unlinks its file, so
  // one offer holds at most one file.
  void keep(updater::Downloaded file) {
    std::lock_guard lock(mutex);
    downloaded = std::move(file);
  }
  // Leaves the offer empty, so of two install calls on one id only the first gets the file; the
  // second finds nothing and is rejected.
  std::optional<updater::Downloaded> take() {
    std::lock_guard lock(mutex);
    return std::exchange(downloaded, std::nullopt);
  }
};

// A page that checks again and again does not pile up offers (or their files).
constexpr uint64_t kMaxOffers = 8;

nlohmann::json offer_json(uint64_t id, const updater::Update& u) {
  // A missing date or notes becomes JSON null rather than being left out, so the page's Update
  // always has all five properties.
  auto text = [](const std::optional<std::string>& s) { return s ? nlohmann::json(*s) : nlohmann::json(nullptr); };
  return {{"id", id},
          {"version", u.release.version},
          {"currentVersion", u.current_version},
          {"date", text(u.release.pub_date)},
          {"notes", text(u.release.notes)}};
}

void answer(const webview::Responder& responder, const vel::Status& status) {
  // A successful status resolves to null; a failed one rejects with its message, which is the
  // page-facing text.
  status ? responder.resolve(nullptr) : responder.reject(status.error().message);
}

class Commands {
 public:
  bool handle(webview::Invoke& call) {
    // The names are matched against the invoked command; the page script calls them as
    // "plugin:updater|check" and so on.
    static constexpr webview::Entry<Commands, void> kCommands[] = {
        {"check", [](Commands& self, webview::Invoke& call) { self.check(call); }},
        {"download", [](Commands& self, webview::Invoke& call) { self.use_offer(call, Use::kDownload); }},
        {"download_and_install",
         [](Commands& self, webview::Invoke& call) { self.use_offer(call, Use::kDownloadAndInstall); }},
        {"install", [](Commands& self, webview::Invoke& call) { self.use_offer(call, Use::kInstall); }},
    };
    return webview::run_entry(kCommands, *this, call);
  }

  void check(webview::Invoke& call) {
    // Reading the configuration and fetching the manifest block, so the whole check runs off the
    // calling thread, answering through the captured responder.
    runtime::spawn_blocking([this, app = call.app, responder = call.responder] {
      auto updater = updater::from_app(app);
      if (!updater) return responder.reject(updater.error().message);
      auto update = updater->check();
      if (!update) return responder.reject(update.error().message);
      // No newer release resolves to null and creates no offer.
      if (!*update) return responder.resolve(nullptr);
      std::shared_ptr<Offer> offer;
      // The factory builds the Offer only while the registry is open, moving the updater and
      // update into it; otherwise it returns the still-empty pointer. A zero id is then read as
      // the application exiting.
      const uint64_t id = offers_.add([&](uint64_t, bool closed) {
        if (!closed) offer = std::make_shared<Offer>(std::move(*updater), std::move(**update));
        return offer;
      });
      if (!id) return responder.reject("The application is exiting");
      // Caps the offers a repeatedly checking page can pile up: with ids counting up, id 11 erases
      // offer 3, so only the eight newest stay reachable.
      if (id > kMaxOffers) offers_.erase(id - kMaxOffers);
      responder.resolve(offer_json(id, offer->update));
    });
  }

  enum class Use { kDownload, kDownloadAndInstall, kInstall };

  // What the page does with an offer it was given.
  void use_offer(webview::Invoke& call, Use use) {
    const bool both = use == Use::kDownloadAndInstall;
    const bool install = use == Use::kInstall;

    auto id = take_id(call, "id");
    // `rejected` is true when the argument could not be read, and nothing further is done for the
    // call.
    if (rejected(call, id)) return;
    std::optional<uint64_t> callback;
    // Install sends no events, so only the download commands read an onEvent callback id.
    if (!install) {
      auto taken = take_id(call, "onEvent", UINT32_MAX);
      if (rejected(call, taken)) return;
      callback = *taken;
    }
    auto entry = offers_.find(*id);
    if (!entry) {
      call.responder.reject(fmt::format("No update with id {}: check for updates first", *id));
      return;
    }
    if (install) {
      // The file is taken out of the offer before the job is spawned, so a second concurrent
      // install of the same id already sees none.
      auto downloaded = entry->take();
      if (!downloaded) {
        call.responder.reject("The update has not been downloaded yet");
        return;
      }
      // The move-only file travels in a shared_ptr, and the lambda is mutable so that *downloaded
      // can be moved into install; if install fails, its parameter is destroyed there and the file
      // is unlinked.
      runtime::spawn_blocking([this, id = *id, entry, downloaded = std::make_shared<updater::Downloaded>(
                                                       std::move(*downloaded)),
                               responder = call.responder]() mutable {
        auto installed = entry->updater.install(std::move(*downloaded));
        // Only a successful install retires the offer; after a failure the offer stays but holds
        // no file, so it must be downloaded again.
        if (installed) offers_.erase(id);
        answer(responder, installed);
      });
      return;
    }

    auto events = [app = call.app, document = call.document, callback = *callback](nlohmann::json payload) {
      app.deliver_to_document(document, "updater://download", callback, payload);
    };
    // The download ends with the page that asked for it.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    // The cancel flag is registered under the document. If the registry is already closed, the
    // factory sets the flag at once, so the download stops at its first chunk.
    const uint64_t download_id = downloads_.add(
        [&](uint64_t, bool closed) {
          if (closed) *cancelled = true;
          return cancelled;
        },
        call.document);
    runtime::spawn_blocking([this, id = *id, entry, both, events, cancelled, download_id, responder = call.responder] {
      // The progress and cancel lambdas capture by reference; that is sound because download
      // returns before this job's locals go away.
      auto downloaded = entry->updater.download(
          entry->update,
          [&](uint64_t length, std::optional<uint64_t> total) {
            events({{"type", "progress"},
                    {"length", length},
                    {"total", total ? nlohmann::json(*total) : nlohmann::json(nullptr)}});
          },
          [&] { events({{"type", "finished"}}); }, [&] { return cancelled->load(); });
      // Unregistered whether the download succeeded or not, so a later end of the page does not
      // flag a finished download.
      downloads_.erase(download_id);
      if (!downloaded) return responder.reject(downloaded.error().message);
      if (!both) {
        // Keeps the verified file for a later install; a repeated download replaces and removes
        // the previous one.
        entry->keep(std::move(*downloaded));
        return responder.resolve(nullptr);
      }
      auto installed = entry->updater.install(std::move(*downloaded));
      if (installed) offers_.erase(id);
      answer(responder, installed);
    });
  }

  void end_document(uint64_t document) {
    // Flags every download of that page; each fails at its next chunk with "the download was
    // cancelled" and removes its file.
    for (const auto& cancelled : downloads_.take_document(document)) *cancelled = true;
  }

  // Downloads that were never installed, and those still running, do not outlive the
  // application.
  void shutdown() {
    for (const auto& cancelled : downloads_.close()) *cancelled = true;
    // take() returns the kept file into a temporary that is destroyed at once, unlinking it;
    // partial files of still-running downloads are removed by the next line.
    for (const auto& offer : offers_.close()) offer->take();
    updater::remove_partial_files();
  }

 private:
  Registry<Offer> offers_;
  Registry<std::atomic<bool>> downloads_;  // running downloads by their document
};

}  // namespace

webview::Plugin updater_plugin(UpdaterOptions options) {
  // Taken now, while the path still names the file the application started from.
  if (options.target.empty()) (void)updater::running_executable();
  {
    // Stored before the plugin is returned, so from_app can succeed as soon as a command arrives.
    std::lock_guard lock(g_options_mutex);
    g_options = std::make_shared<const UpdaterOptions>(std::move(options));
  }
  // One Commands object is shared by the command, exit and document-end hooks, and the shared_ptr
  // keeps it alive for as long as any of them can run.
  auto commands = std::make_shared<Commands>();
  webview::Plugin plugin;
  plugin.name = "updater";
  plugin.page_api_script = kUpdaterPageApi;
  plugin.commands = [commands](webview::Invoke& call) { return commands->handle(call); };
  plugin.on_exit = [commands](webview::AppHandle) { commands->shutdown(); };
  plugin.on_document_end = [commands](webview::AppHandle, uint64_t document) { commands->end_document(document); };
  return plugin;
}

namespace updater {

// Builds a fresh Updater on every call, so configuration and the package version are read again at
// each check.
vel::Result<Updater> from_app(const webview::AppHandle& app) {
  std::shared_ptr<const UpdaterOptions> options;
  {
    std::lock_guard lock(g_options_mutex);
    options = g_options;
  }
  if (!options) return vel::fail("The updater plug-in is not registered");
  const webview::Context& context = app.context();
  Config config;
  // A missing "updater" section is passed on as JSON null, which read_section rejects with "the
  // \"updater\" section is missing".
  const auto section = context.plugin_config.find("updater");
  if (auto read = read_section(section == context.plugin_config.end() ? nlohmann::json() : *section, config); !read)
    return std::unexpected(read.error());
  // The version and the registered options override whatever read_section left in these fields.
  config.current_version = context.package.version;
  config.target = options->target;
  config.extra_ca_file = options->extra_ca_file;
  return Updater::create(std::move(config));
}

}  // namespace updater
}  // namespace plugins
