#include "src/lib.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

#include "platform/acl/acl.h"
#include "platform/runtime/runtime.h"
#include "tests/native/fixtures.h"

namespace {

using namespace std::chrono_literals;
using fixtures::read_file;
using fixtures::TempDir;
using json = nlohmann::json;
namespace fs = std::filesystem;

struct Answer {
  bool ok;
  json value;
  bool on_worker;  // delivered from a thread of the shared runtime (a worker or the blocking pool)
};

// What the responders of the calls made in one test delivered.
class Answers {
 public:
  webview::Responder responder() {
    return webview::Responder([this](bool ok, json value) {
      std::lock_guard lock(mutex_);
      list_.push_back({ok, std::move(value), std::this_thread::get_id() != caller_});
      changed_.notify_all();
    });
  }
  // Waits (generously) until `n` answers have arrived.
  std::vector<Answer> wait_for(size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 60s, [&] { return list_.size() >= n; });
    return list_;
  }
  size_t count() {
    std::lock_guard lock(mutex_);
    return list_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Answer> list_;
  const std::thread::id caller_ = std::this_thread::get_id();
};

webview::Invoke make_call(const std::string& name, webview::Payload payload, Answers& answers) {
  webview::Invoke call;
  call.command = name;
  call.full_name = name;
  call.payload = std::move(payload);
  call.window_label = "main";
  call.webview_label = "main";
  call.responder = answers.responder();
  return call;
}

struct Table {
  TempDir tmp;
  fs::path data_dir = tmp.path / "share" / "com.dranvik.velmot-desktop";
  fs::path settings_file = data_dir / "settings.json";
  native::TableSetup setup;

  Table() {
    setup.app_data_dir = [dir = data_dir](const webview::AppHandle&) { return settings::DataDir(dir); };
    setup.tool_path = tmp.path / "bin" / "velmot";
  }

  // Calls the table once; answered synchronously, so the answer is there when it returns.
  std::optional<Answer> call(const std::string& name, webview::Payload payload = json::object()) {
    Answers answers;
    auto table = native::make_command_table(setup);
    auto invoke = make_call(name, std::move(payload), answers);
    EXPECT_TRUE(table(invoke)) << name;
    auto got = answers.wait_for(1);
    if (got.size() != 1) return std::nullopt;
    EXPECT_FALSE(got[0].on_worker) << name;
    return got[0];
  }
};

const std::string kBytes = std::string("\x00\xFF{}", 4);

TEST(CommandTable, NamesAreMatchedExactly) {
  Table t;
  auto table = native::make_command_table(t.setup);
  const char* names[] = {"Get_staging_mode", "get_staging_mode ", " get_staging_mode", "get_staging", "",
                         "GET_VELMOT_VERSION", "plugin:app|get_staging_mode", "set_wsl_distro\n",
                         // Asynchronous commands without a body are not claimed.
                         "install_velmot", "install_velmot_beta", "update_velmot_beta", "check_for_updates"};
  for (const char* name : names) {
    Answers answers;
    auto call = make_call(name, json{{"password", "x"}}, answers);
    EXPECT_FALSE(table(call)) << name;
    EXPECT_EQ(answers.count(), 0u) << name;
    EXPECT_EQ(call.full_name, name);
    EXPECT_EQ(std::get<json>(call.payload), (json{{"password", "x"}}));
  }
  EXPECT_FALSE(fs::exists(t.data_dir));
}

TEST(CommandTable, ArgumentErrors) {
  const struct {
    const char* command;
    webview::Payload payload;
    std::string rejection;
  } cases[] = {
      {"set_wsl_distro", json::object(),
       "invalid args `distro` for command `set_wsl_distro`: command set_wsl_distro missing required key distro"},
      {"set_wsl_distro", json::array({"Ubuntu"}),
       "invalid args `distro` for command `set_wsl_distro`: command set_wsl_distro missing required key distro"},
      {"set_wsl_distro", json("Ubuntu"),
       "invalid args `distro` for command `set_wsl_distro`: command set_wsl_distro missing required key distro"},
      {"set_wsl_distro", json(nullptr),
       "invalid args `distro` for command `set_wsl_distro`: command set_wsl_distro missing required key distro"},
      {"set_wsl_distro", json{{"Distro", "Ubuntu"}, {"settings", {{"distro", "x"}}}},
       "invalid args `distro` for command `set_wsl_distro`: command set_wsl_distro missing required key distro"},
      {"set_wsl_distro", kBytes,
       "invalid args `distro` for command `set_wsl_distro`: command set_wsl_distro expected a value for key distro "
       "but the IPC call used a bytes payload"},
      {"set_wsl_distro", json{{"distro", 5}},
       "invalid args `distro` for command `set_wsl_distro`: invalid type: integer `5`, expected a string"},
      {"set_wsl_distro", json{{"distro", nullptr}},
       "invalid args `distro` for command `set_wsl_distro`: invalid type: null, expected a string"},
      {"set_wsl_distro", json{{"distro", json::array({"a"})}},
       "invalid args `distro` for command `set_wsl_distro`: invalid type: sequence, expected a string"},
      {"set_staging_mode", json{{"enabled", "true"}},
       "invalid args `enabled` for command `set_staging_mode`: invalid type: string \"true\", expected a boolean"},
      {"set_staging_mode", json{{"enabled", 1}},
       "invalid args `enabled` for command `set_staging_mode`: invalid type: integer `1`, expected a boolean"},
      {"set_staging_mode", json{{"enabled", 0.5}},
       "invalid args `enabled` for command `set_staging_mode`: invalid type: floating point `0.5`, expected a boolean"},
      {"set_staging_mode", json{{"enabled", json::object()}},
       "invalid args `enabled` for command `set_staging_mode`: invalid type: map, expected a boolean"},
      {"set_staging_mode", json::array({true}),
       "invalid args `enabled` for command `set_staging_mode`: command set_staging_mode missing required key enabled"},
      {"set_staging_mode", kBytes,
       "invalid args `enabled` for command `set_staging_mode`: command set_staging_mode expected a value for key "
       "enabled but the IPC call used a bytes payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rejection);
    Table t;
    auto answer = t.call(c.command, c.payload);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->value, json(c.rejection));
    EXPECT_FALSE(fs::exists(t.data_dir));
  }
}

TEST(CommandTable, SettingsCommands) {
  Table t;
  EXPECT_EQ(t.call("get_wsl_distro")->value, json(nullptr));
  EXPECT_EQ(t.call("get_staging_mode")->value, json(false));

  // Extra keys, a key named like the handle, and the empty text are all fine.
  auto set = t.call("set_wsl_distro", json{{"distro", ""}, {"app", 1}, {"enabled", true}});
  EXPECT_TRUE(set->ok);
  EXPECT_EQ(set->value, json(nullptr));
  auto staging = t.call("set_staging_mode", json{{"enabled", false}, {"distro", 3}});
  EXPECT_TRUE(staging->ok);
  EXPECT_EQ(staging->value, json(nullptr));
  EXPECT_EQ(read_file(t.settings_file), "{\n  \"staging_mode\": false,\n  \"wsl_distro\": \"\"\n}");

  ASSERT_TRUE(t.call("set_staging_mode", json{{"enabled", true}})->ok);
  ASSERT_TRUE(t.call("set_wsl_distro", json{{"distro", "Ubuntu-22.04"}})->ok);
  // Commands without arguments accept any payload.
  for (const webview::Payload& payload : {webview::Payload(json::object()), webview::Payload(kBytes),
                                          webview::Payload(json::array({1})), webview::Payload(json{{"x", 1}})}) {
    EXPECT_EQ(t.call("get_wsl_distro", payload)->value, json("Ubuntu-22.04"));
    EXPECT_EQ(t.call("get_staging_mode", payload)->value, json(true));
  }
}

TEST(CommandTable, SettingsFailuresRejectWithTheErrorTextAlone) {
  Table t;
  fs::create_directories(t.data_dir.parent_path());
  fixtures::write_file(t.data_dir, "");
  EXPECT_EQ(t.call("set_wsl_distro", json{{"distro", "x"}})->value, json("File exists (os error 17)"));
  EXPECT_FALSE(t.call("set_staging_mode", json{{"enabled", true}})->ok);
  EXPECT_EQ(t.call("get_staging_mode")->value, json(false));

  Table none;
  none.setup.app_data_dir = [](const webview::AppHandle&) { return settings::DataDir(); };
  auto rejected = none.call("set_staging_mode", json{{"enabled", true}});
  EXPECT_FALSE(rejected->ok);
  EXPECT_EQ(rejected->value, json("no app data dir"));
  EXPECT_EQ(none.call("get_wsl_distro")->value, json(nullptr));
}

TEST(CommandTable, ToolCommands) {
  Table t;
  EXPECT_EQ(t.call("is_velmot_installed", kBytes)->value, json(false));
  EXPECT_EQ(t.call("get_velmot_version", kBytes)->value, json(nullptr));
  fs::create_directories(t.setup.tool_path.parent_path());
  fixtures::write_tool(t.setup.tool_path.parent_path(), "printf '2.0.1\\n'");
  EXPECT_EQ(t.call("is_velmot_installed", json::array())->value, json(true));
  EXPECT_EQ(t.call("get_velmot_version", json{{"x", 1}})->value, json("2.0.1"));
}

// The asynchronous path, with bodies standing in for the installer and the self-updater.
TEST(CommandTable, AsynchronousCommandsRunInTheirOwnTasks) {
  Table t;
  std::mutex mutex;
  std::vector<std::string> passwords;
  std::latch both_running(2);
  std::latch release(1);
  t.setup.bodies.install_velmot = [&](const webview::AppHandle&, const std::string& password) -> vel::Status {
    {
      std::lock_guard lock(mutex);
      passwords.push_back(password);
    }
    both_running.count_down();
    release.wait();
    if (password == "wrong") return vel::fail("Incorrect password. Please try again.");
    return vel::ok();
  };
  t.setup.bodies.install_velmot_beta = t.setup.bodies.install_velmot;
  auto table = native::make_command_table(t.setup);

  Answers answers;
  auto first = make_call("install_velmot", json{{"password", "secret"}, {"extra", 1}}, answers);
  auto second = make_call("install_velmot_beta", json{{"password", "wrong"}}, answers);
  // The table returns while both bodies are still running; the second call is not queued
  // behind the first.
  ASSERT_TRUE(table(first));
  ASSERT_TRUE(table(second));
  both_running.wait();
  EXPECT_EQ(answers.count(), 0u);
  release.count_down();

  auto got = answers.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  std::sort(got.begin(), got.end(), [](const Answer& a, const Answer& b) { return a.ok > b.ok; });
  EXPECT_TRUE(got[0].ok);
  EXPECT_EQ(got[0].value, json(nullptr));
  EXPECT_FALSE(got[1].ok);
  EXPECT_EQ(got[1].value, json("Incorrect password. Please try again."));
  for (const auto& a : got) EXPECT_TRUE(a.on_worker);
  std::sort(passwords.begin(), passwords.end());
  EXPECT_EQ(passwords, (std::vector<std::string>{"secret", "wrong"}));
}

TEST(CommandTable, AsynchronousArgumentErrorsComeFromTheTask) {
  Table t;
  std::atomic<int> runs = 0;
  t.setup.bodies.install_velmot = [&](const webview::AppHandle&, const std::string&) -> vel::Status {
    ++runs;
    return vel::ok();
  };
  t.setup.bodies.update_velmot_beta = [&](const webview::AppHandle&) -> vel::Status {
    ++runs;
    return vel::fail("velmot update beta failed: boom");
  };
  t.setup.bodies.check_for_updates = [&](const webview::AppHandle&) -> vel::Status {
    ++runs;
    return vel::ok();
  };
  auto table = native::make_command_table(t.setup);
  const struct {
    const char* command;
    webview::Payload payload;
    bool ok;
    json value;
  } cases[] = {
      {"install_velmot", json::array({"secret"}), false,
       "invalid args `password` for command `install_velmot`: command install_velmot missing required key password"},
      {"install_velmot", kBytes, false,
       "invalid args `password` for command `install_velmot`: command install_velmot expected a value for key "
       "password but the IPC call used a bytes payload"},
      {"install_velmot", json{{"password", false}}, false,
       "invalid args `password` for command `install_velmot`: invalid type: boolean `false`, expected a string"},
      {"update_velmot_beta", kBytes, false, "velmot update beta failed: boom"},
      {"check_for_updates", json("anything"), true, nullptr},
  };
  int expected_runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    Answers answers;
    auto call = make_call(c.command, c.payload, answers);
    ASSERT_TRUE(table(call));
    auto got = answers.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ok, c.ok);
    EXPECT_EQ(got[0].value, c.value);
    EXPECT_TRUE(got[0].on_worker);
    if (std::string(c.command) != "install_velmot") ++expected_runs;
    EXPECT_EQ(runs.load(), expected_runs);
  }
}

}  // namespace
