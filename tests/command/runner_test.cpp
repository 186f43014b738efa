// Runs through the runner with the server's tables and queues, and real children.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "src/server/pty_runner.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using server::WsMessage;

// Waits for the next frame, failing the test instead of hanging.
std::optional<WsMessage> next(server::WsReceiver& rx, std::chrono::seconds limit = 60s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto m = rx.try_recv()) return m;
    std::this_thread::sleep_for(1ms);
  }
  ADD_FAILURE() << "no frame within the time limit";
  return std::nullopt;
}

struct Session {
  server::AppState state;
  std::string id = server::new_uuid_v4();
  server::WsReceiver socket;
  server::WsReceiver main;
  server::WsSender main_tx;

  Session() {
    state.sessions = std::make_shared<server::Sessions>();
    state.main_conns = std::make_shared<server::MainConns>();
    auto [ws_tx, ws_rx] = server::make_ws_channel();
    auto [tx, rx] = server::make_ws_channel();
    socket = std::move(ws_rx);
    main = std::move(rx);
    main_tx = tx;
    state.sessions->with([&](auto& map) { map[id] = server::SessionState{"client", ws_tx, {}, {}}; });
  }

  void start(std::string program, std::vector<std::string> args, std::optional<fs::path> dir = {},
             bool read_back = false) {
    server::RunRequest run;
    run.program = std::move(program);
    run.args = std::move(args);
    run.session_id = id;
    run.temp_dir = std::move(dir);
    run.main_tx = main_tx;
    run.read_back = read_back;
    server::spawn_pty_command(state, std::move(run));
  }

  // Every frame up to and including the close frame.
  std::vector<WsMessage> frames() {
    std::vector<WsMessage> out;
    while (auto m = next(socket)) {
      out.push_back(std::move(*m));
      if (out.back().kind == WsMessage::Kind::Close) break;
    }
    return out;
  }

  std::string output(const std::vector<WsMessage>& frames) {
    std::string all;
    for (const auto& f : frames)
      if (f.kind == WsMessage::Kind::Binary) all += f.data;
    return all;
  }
};

TEST(Runner, FramesInOrderThenTheFinishReport) {
  struct Case {
    std::string script;
    int code;
  };
  for (const auto& c : {Case{"printf out; exit 0", 0}, Case{"printf out; exit 3", 1}, Case{"printf out; kill -KILL $$", 1}}) {
    SCOPED_TRACE(c.script);
    Session s;
    s.start("/bin/sh", {"-c", c.script});
    auto frames = s.frames();
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(s.output(frames), "out");
    const auto& exit = frames[frames.size() - 2];
    EXPECT_EQ(exit.kind, WsMessage::Kind::Text);
    EXPECT_EQ(exit.data, "\x1b[34mSession ended exit code " + std::to_string(c.code) + "\x1b[0m");
    EXPECT_EQ(frames.back().data, "");
    auto report = next(s.main);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->kind, WsMessage::Kind::Text);
    EXPECT_EQ(report->data, R"({"data":{},"key":"finish:)" + s.id + R"(","success":)" + (c.code ? "false" : "true") + "}");
  }
}

TEST(Runner, ReadBackThenTheDirectoryGoes) {
  struct Case {
    std::string script;
    bool read_back;
    std::string data;
  };
  const std::vector<Case> cases = {
      {"printf '{\\n  \"k\": \"\\303\\251\"\\n}' > \"$1\"", true, R"({"updated":"{\n  \"k\": \"é\"\n}"})"},
      {"true", true, R"({"updated":"[]"})"},
      {"rm \"$1\"", true, "{}"},
      {"printf '\\377' > \"$1\"", true, "{}"},
      {"true", false, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    std::string pattern = (fs::temp_directory_path() / "runner-test-XXXXXX").string();
    fs::path dir = ::mkdtemp(pattern.data());
    std::ofstream(dir / "velmot.jsonc") << "[]";
    Session s;
    s.start("/bin/sh", {"-c", c.script, "sh", (dir / "velmot.jsonc").string()}, dir, c.read_back);
    s.frames();
    auto report = next(s.main);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->data, R"({"data":)" + c.data + R"(,"key":"finish:)" + s.id + R"(","success":true})");
    // Removed right after the report is queued.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (fs::exists(dir) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(fs::exists(dir));
  }
}

TEST(Runner, ChildEnvironment) {
  struct Case {
    std::optional<std::string> path;
    std::optional<std::string> home;
    std::string expected_path;
  };
  const char* old_path = std::getenv("PATH");
  const std::string saved_path = old_path ? old_path : "";
  const char* old_home = std::getenv("HOME");
  const std::string saved_home = old_home ? old_home : "";
  const std::string home = fs::temp_directory_path().string();
  const std::vector<Case> cases = {
      {"/usr/local/bin/extra:/usr/bin", home, "/usr/local/bin/extra:/usr/bin"},
      {"/usr/bin", home, "/usr/local/bin:/usr/bin"},
      {std::nullopt, home, "/usr/local/bin:"},
      {"/usr/bin", std::nullopt, "/usr/local/bin:/usr/bin"},
  };
  for (const auto& c : cases) {
    if (c.path) ::setenv("PATH", c.path->c_str(), 1); else ::unsetenv("PATH");
    if (c.home) ::setenv("HOME", c.home->c_str(), 1); else ::unsetenv("HOME");
    Session s;
    s.start("/bin/sh", {"-c", "echo \"$PATH|${HOME-unset}|$TERM|$FORCE_COLOR|${PROMPT_EOL_MARK-unset}\"; pwd"});
    const std::string out = s.output(s.frames());
    next(s.main);
    // Without HOME the child starts in the home directory of the password database, and gets
    // no HOME of ours.
    const std::string dir = c.home ? *c.home : fs::path(::getpwuid(::getuid())->pw_dir).string();
    EXPECT_EQ(out, c.expected_path + "|" + (c.home ? *c.home : "unset") + "|xterm-color|1|unset\r\n" + dir + "\r\n");
  }
  ::setenv("PATH", saved_path.c_str(), 1);
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
}

TEST(Runner, SlowSocketHoldsTheChildBackAndLosesNothing) {
  Session s;
  // 48 MiB of numbered blocks, far more than the queue may hold.
  constexpr int blocks = 48 * 1024 * 1024 / 16;
  s.start("/usr/bin/awk", {"BEGIN { for (i = 0; i < " + std::to_string(blocks) + "; i++) printf \"%015d.\", i }"});
  // Nobody reads: the queue fills up to its bound (however slowly the child gets going), and then
  // stays there for as long as the child runs.
  auto queued = [&] {
    size_t weight = 0;
    s.state.sessions->with([&](auto& map) { weight = map[s.id].ws_tx->queued_weight(); });
    return weight;
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (queued() < server::max_queued_output && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  size_t lowest = SIZE_MAX, highest = 0;
  const auto stretch_end = std::chrono::steady_clock::now() + 500ms;
  do {
    const size_t socket_queued = queued();
    lowest = std::min(lowest, socket_queued);
    highest = std::max(highest, socket_queued);
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < stretch_end);
  EXPECT_GE(lowest, server::max_queued_output);
  EXPECT_LT(highest, server::max_queued_output + 4096);

  std::string all = s.output(s.frames());
  ASSERT_EQ(all.size(), static_cast<size_t>(blocks) * 16);
  char expected[17];
  for (int i = 0; i < blocks; i += 997) {
    std::snprintf(expected, sizeof expected, "%015d.", i);
    ASSERT_EQ(all.compare(static_cast<size_t>(i) * 16, 16, expected), 0) << "block " << i;
  }
  EXPECT_EQ(next(s.main)->data.find(R"("success":true)") != std::string::npos, true);
}

}  // namespace
