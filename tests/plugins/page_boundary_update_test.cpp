// An update download ends with the page that started it: a real web view whose page starts a
// download from the local HTTPS release host, which serves the release slowly, and then goes to
// another document. The host sees the client go, the download's file is removed, no progress
// reaches the next document (whose first script replaces Map.prototype.get to catch any), and a
// document after the boundary downloads again.
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/plugins/plugins.h"
#include "platform/runtime/runtime.h"
#include "tests/plugins/hostile.h"
#include "tests/plugins/update_release.h"
#include "tests/webview/fixture.h"

namespace plugins_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using webview_test::Harness;
namespace fs = std::filesystem;

// The release comes quick for the next request once `started` has looked.
struct UpdateScenario : UpdateRelease {
  webview_test::PageServer next;  // the other origin the window goes to
  Harness h;
  std::mutex mutex;
  std::vector<std::string> running;  // the download's file(s) when `started` looked

  UpdateScenario() {
    configure(h);
    h.extra_plugins.push_back(probe());
    const auto contexts = {Harness::local(), Harness::remote(next.origin("localhost"))};
    for (auto key : {"plugin:test|report", "plugin:test|done", "plugin:updater|check", "plugin:updater|download",
                     "plugin:probe|started", "plugin:probe|settled"})
      h.grant(key, contexts);
  }

  // The download files beside the target.
  std::vector<std::string> partial_files() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(target.parent_path()))
      if (entry.path() != target) out.push_back(entry.path().filename().string());
    return out;
  }
  bool host_saw_the_client_go() const {
    std::ifstream gone(root.path / "routes.json.gone");
    for (std::string line; std::getline(gone, line);)
      if (line == release_path) return true;
    return false;
  }

  // plugin:probe|started: the running download's file, and the release quick from now on.
  // plugin:probe|settled: waits until the host has seen that download's client go and its file
  // is gone (or a minute has passed), and answers {gone, left}.
  webview::Plugin probe() {
    return webview::Plugin{.name = "probe", .commands = [this](webview::Invoke& call) {
      if (call.command == "started") {
        std::lock_guard lock(mutex);
        running = partial_files();
        serve(json::object());
        call.responder.resolve(running);
        return true;
      }
      if (call.command != "settled") return false;
      runtime::spawn_blocking([this, responder = call.responder] {
        std::vector<std::string> left;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        for (;;) {
          left.clear();
          {
            std::lock_guard lock(mutex);
            for (const auto& name : running)
              if (fs::exists(target.parent_path() / name)) left.push_back(name);
          }
          if ((host_saw_the_client_go() && left.empty()) || std::chrono::steady_clock::now() > deadline) break;
          std::this_thread::sleep_for(20ms);
        }
        responder.resolve(json{{"gone", host_saw_the_client_go()}, {"left", left}});
      });
      return true;
    }};
  }

  void run() {
    next.start();
    h.run([](const webview::AppHandle& app) {
      return webview_test::built(app.build_window(webview_test::window("main", "index.html")));
    });
  }
};

// The first document: starts the download and, once its first piece has arrived, hands over to
// `then` (a statement that leaves the document).
std::string start_download(const std::string& then) {
  return fmt::format(R"JS(
    const update = await D.updater.check();
    await new Promise((resolve) => update.download((e) => {{ if (e.type === 'progress') resolve(); }}));
    await report({{running: await D.core.invoke('plugin:probe|started')}});
    {}
    return new Promise(() => {{}});
  )JS", then);
}

// After the boundary: the old download has ended, and this document's own download (the same
// native path for its events) runs to its end.
const char* const kDownloadAgain = R"JS(
    const settled = await D.core.invoke('plugin:probe|settled');
    const update = await D.updater.check();
    const seen = [];
    await update.download((e) => seen.push(e.type));
    await report({settled, progress: seen.includes('progress'), last: seen[seen.length - 1],
                  leaked: window.leaked || []});
)JS";

void expect_ended_and_downloaded_again(const Harness& h) {
  ASSERT_EQ(h.reports.size(), 2u) << json(h.reports).dump();
  ASSERT_EQ(h.reports[0]["running"].size(), 1u) << h.reports[0].dump();
  const json& after = h.reports[1];
  EXPECT_EQ(after["settled"], json({{"gone", true}, {"left", json::array()}})) << after.dump();
  EXPECT_EQ(after["progress"], true) << after.dump();
  EXPECT_EQ(after["last"], "finished") << after.dump();
  EXPECT_EQ(after["leaked"], json::array()) << after.dump();
}

TEST(PageBoundary, ANavigatedDocumentsUpdateDownloadEndsAndNoProgressArrives) {
  UpdateScenario s;
  s.h.assets["/index.html"] = Harness::page(
      start_download(fmt::format("location.href = {};", json(s.next.origin("localhost") + "/next.html").dump())),
      false);
  std::string page = Harness::page(kDownloadAgain);
  page.insert(page.find("</head>"), kHostileHead);
  s.next.pages["/next.html"] = page;
  s.run();
  expect_ended_and_downloaded_again(s.h);
}

TEST(PageBoundary, ADashboardThatReloadsItselfDownloadsAgain) {
  UpdateScenario s;
  s.h.assets["/index.html"] = Harness::page(
      std::string("if (location.hash === '#again') {\n") + kDownloadAgain + "\n  return;\n}\n" +
      start_download("location.hash = 'again'; location.reload();"));
  s.run();
  expect_ended_and_downloaded_again(s.h);
}

}  // namespace
}  // namespace plugins_test
