// The signals that end a desktop session's programs (a logout, `systemctl --user stop`,
// Ctrl+C, a closed terminal) end the application the way its own exit does.
#include <signal.h>
#include <unistd.h>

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

}  // namespace
}  // namespace webview_test
