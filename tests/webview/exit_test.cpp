// The signals that end a desktop session's programs (a logout, `systemctl --user stop`,
// Ctrl+C, a closed terminal) end the application the way its own exit does.
#include <signal.h>
#include <unistd.h>

#include <future>

#include "tests/webview/fixture.h"

namespace webview_test {
namespace {

TEST(Exit, AnEndingSignalRunsTheExitWorkOnceAndLeavesTheNextSignalToTheSystem) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    Harness h;
    int exits = 0;
    struct sigaction during {};
    webview::Plugin probe;
    probe.name = "exit-probe";
    probe.on_exit = [&](webview::AppHandle) {
      ++exits;
      // A second signal now would end the process at once, whatever the exit work is doing.
      ::sigaction(sig, nullptr, &during);
    };
    h.extra_plugins.push_back(std::move(probe));
    h.run([sig](const webview::AppHandle&) -> vel::Status {
      ::kill(::getpid(), sig);
      ::kill(::getpid(), sig);  // two at once are one signal pending, and one exit
      return vel::ok();
    });
    EXPECT_EQ(exits, 1);
    EXPECT_EQ(during.sa_handler, SIG_DFL);
  }
}

// A lookup from another thread made as the loop ends is never run by it: the asker gets the
// fallback (no window) and is not left waiting, whether it asked before or after the end.
TEST(Exit, AnAskAsTheLoopEndsGetsTheFallback) {
  Harness h;
  h.assets["/index.html"] = "<p>idle</p>";
  auto answer = std::make_shared<std::promise<bool>>();
  std::future<bool> asked = answer->get_future();
  h.run([answer](const webview::AppHandle& app) -> vel::Status {
    if (auto r = app.build_window(window("main", "index.html", false)); !r) return std::unexpected(r.error());
    app.exit(0);  // on this thread: the exit work has run and the loop ends after this call
    std::atomic<bool> asking = false;
    // Detached: an ask that hangs must fail the test below, not block it.
    std::thread([app, answer, &asking] {
      asking = true;
      answer->set_value(app.has_window("main"));
    }).detach();
    while (!asking) std::this_thread::yield();  // so that it asks as the loop ends, not long after
    return vel::ok();
  });
  ASSERT_EQ(asked.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the ask still waits";
  EXPECT_FALSE(asked.get());
}

}  // namespace
}  // namespace webview_test
