// The plug-in owns its listeners: whichever way one ends (a callback, "/exit", the stop signal,
// the application's exit), its thread is joined, and none is left after the exit.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "oauth-loopback/listeners.h"
#include "oauth-loopback/plugin.h"
#include "tests/oauth/peers.h"

namespace {

using oauth_test::connect_to;
using oauth_test::ends;
using oauth_test::exchange_with;
using oauth_test::Inbox;
using namespace std::chrono_literals;

using ThreadIds = std::set<std::string>;

// The threads of this process, as the kernel lists them.
ThreadIds thread_ids() {
  ThreadIds ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(entry.path().filename().string());
  }
  return ids;
}

// How many threads there are that were not there `before`. The libraries linked here keep a
// thread of their own, which ends on its own time; only the listeners' threads are counted.
size_t threads_since(const ThreadIds& before) {
  const ThreadIds now = thread_ids();
  return static_cast<size_t>(
      std::count_if(now.begin(), now.end(), [&](const std::string& id) { return !before.contains(id); }));
}

// A joined thread may stay listed for a moment while the kernel finishes its exit.
bool threads_become(const ThreadIds& before, size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (threads_since(before) != count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  return threads_since(before) == count;
}

TEST(Listeners, EveryEndedThreadIsJoinedAndNoneOutlivesTheExit) {
  Inbox inbox;
  const ThreadIds before = thread_ids();
  oauth::Listeners owner;
  std::vector<uint16_t> ports;
  for (int i = 0; i < 5; ++i) ports.push_back(owner.start({}, inbox.callback()).value());
  EXPECT_EQ(threads_since(before), 5u);
  const uint16_t delivered = ports[0], exited = ports[1], cancelled = ports[2], signalled = ports[3];

  // A browser that connects and says nothing: the exit does not wait for it.
  const int silent = connect_to(ports[4]);
  ASSERT_GE(silent, 0);

  EXPECT_EQ(exchange_with(delivered, "GET /cb HTTP/1.1\r\nFull-Url: http://app/?code=1\r\n\r\n"), "");
  EXPECT_EQ(exchange_with(exited, "GET /exit HTTP/1.1\r\n\r\n"), "");
  ASSERT_TRUE(owner.cancel(cancelled));
  EXPECT_EQ(exchange_with(signalled, std::string(oauth::stop_signal)), "");
  for (uint16_t port : {delivered, exited, cancelled, signalled}) EXPECT_TRUE(ends(port)) << port;
  EXPECT_EQ(inbox.get(), std::vector<std::string>{"http://app/?code=1"});

  // The next start joins the four that ended by themselves.
  const uint16_t next = owner.start({}, inbox.callback()).value();
  EXPECT_EQ(owner.held(), 2u);
  EXPECT_TRUE(threads_become(before, 2));

  // A cancel of a listener that has already ended reports what it always did.
  auto late = owner.cancel(delivered);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "Connection refused (os error 111)");

  // Many sign-ins one after another do not pile threads up.
  for (int i = 0; i < 40; ++i) {
    const uint16_t port = owner.start({}, inbox.callback()).value();
    ASSERT_TRUE(owner.cancel(port));
    ASSERT_TRUE(ends(port));
  }
  EXPECT_LE(owner.held(), 3u);

  owner.stop_all();
  EXPECT_EQ(owner.held(), 0u);
  EXPECT_TRUE(threads_become(before, 0));
  for (uint16_t port : {ports[4], next}) EXPECT_LT(connect_to(port), 0) << port;
  ::close(silent);
  EXPECT_EQ(inbox.get().size(), 1u);  // the exit delivers nothing

  auto after = owner.start({}, inbox.callback());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "The application is exiting");
  EXPECT_EQ(threads_since(before), 0u);
}

// The same through the plug-in itself: its commands start and cancel, its exit hook joins.
TEST(Listeners, ThePluginsExitHookEndsItsListeners) {
  const ThreadIds before = thread_ids();
  webview::Plugin plugin = oauth::init();
  const auto call = [&](const std::string& command, nlohmann::json args) {
    nlohmann::json answer;
    webview::Invoke invoke;
    invoke.command = command;
    invoke.payload = std::move(args);
    invoke.responder = webview::Responder([&](bool ok, nlohmann::json value) {
      answer = {{ok ? "ok" : "err", std::move(value)}};
    });
    EXPECT_TRUE(plugin.commands(invoke));
    return answer;
  };
  // A response of its own, so that the start needs no application context.
  const nlohmann::json config = {{"config", {{"response", "<body>done</body>"}}}};
  std::vector<uint16_t> ports;
  for (int i = 0; i < 3; ++i) ports.push_back(call("start", config)["ok"].get<uint16_t>());
  EXPECT_EQ(threads_since(before), 3u);
  EXPECT_EQ(call("cancel", {{"port", ports[0]}}), nlohmann::json({{"ok", nullptr}}));
  EXPECT_TRUE(ends(ports[0]));

  plugin.on_exit(webview::AppHandle());
  EXPECT_TRUE(threads_become(before, 0));
  for (uint16_t port : ports) EXPECT_LT(connect_to(port), 0) << port;
  EXPECT_EQ(call("cancel", {{"port", ports[1]}}), nlohmann::json({{"err", "Connection refused (os error 111)"}}));
}

}  // namespace
