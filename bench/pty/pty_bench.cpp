// Terminal output and keystrokes through the local server, against a plain pseudo-terminal.
//
//   pty_bench [MiB]   (default 256)
//
// 1. Throughput: a child writes MiB mebibytes into its terminal. Baseline: this process reads
//    the terminal itself. Server: the headless server runs the same child as a tool run and a
//    WebSocket client here only counts the bytes of the binary frames. Prints both rates and
//    the ratio.
// 2. Keystroke echo: single keystrokes sent on the session socket to `cat` in a raw terminal,
//    timed until their echo frame arrives; prints p50 and p99 (and the same for a plain
//    terminal, for reference).
// Figures only: nothing here passes or fails on time.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/json.h"
#include "platform/pty/pty.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr uint16_t port = 52290;
const std::string token = "BenchTokenBenchTokenBenchToken42";

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The stand-in tool: its first argument says what to do.
std::string tool_script(size_t bytes) {
  return "#!/bin/sh\ncase \"$1\" in\n  flood) exec head -c " + std::to_string(bytes) +
         " /dev/zero ;;\n  echo) stty raw -echo; echo ready; exec cat ;;\nesac\n";
}

// Baseline: the same child read straight from its terminal, 4096 bytes at a time.
double plain_throughput(size_t bytes) {
  auto pair = pty::open_pty({24, 80, 0, 0});
  pty::CommandBuilder command("/bin/sh");
  command.arg("-c").arg("exec head -c " + std::to_string(bytes) + " /dev/zero");
  auto t0 = Clock::now();
  auto child = pair->slave->spawn_command(command);
  pair->slave.reset();
  auto reader = pair->master.try_clone_reader();
  std::vector<char> buffer(4096);
  size_t total = 0;
  for (;;) {
    auto n = reader->read(buffer);
    if (!n || *n == 0) break;
    total += *n;
  }
  double s = seconds_since(t0);
  (void)child->wait();
  if (total != bytes) std::printf("plain reader got %zu of %zu bytes\n", total, bytes);
  return static_cast<double>(total) / s / (1024 * 1024);
}

void print_percentiles(const char* label, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * static_cast<double>(us.size())))]; };
  std::printf("%s: p50 %.3f ms, p99 %.3f ms (%zu keystrokes)\n", label, at(0.50) / 1000, at(0.99) / 1000, us.size());
}

// Baseline: keystroke to cat and back on a plain terminal.
void plain_echo(int count) {
  auto pair = pty::open_pty({24, 80, 0, 0});
  pty::CommandBuilder command("/bin/sh");
  command.arg("-c").arg("stty raw -echo; echo ready; exec cat");
  auto child = pair->slave->spawn_command(command);
  pair->slave.reset();
  auto reader = pair->master.try_clone_reader();
  auto writer = pair->master.take_writer();
  std::vector<char> buffer(4096);
  std::string seen;
  while (seen.find("ready\n") == std::string::npos) {
    auto n = reader->read(buffer);
    seen.append(buffer.data(), *n);
  }
  std::vector<double> us;
  for (int i = 0; i < count; ++i) {
    char key = static_cast<char>('a' + i % 26);
    auto t0 = Clock::now();
    (void)writer->write_all(std::string(1, key));
    for (bool got = false; !got;) {
      auto n = reader->read(buffer);
      got = std::find(buffer.begin(), buffer.begin() + static_cast<long>(*n), key) != buffer.begin() + static_cast<long>(*n);
    }
    us.push_back(seconds_since(t0) * 1e6);
  }
  print_percentiles("keystroke echo, plain terminal", us);
  ::kill(child->pid(), SIGKILL);
  (void)child->wait();
}

class Server {
 public:
  Server(const fs::path& harness, const fs::path& tool_dir) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the benchmark
      std::string path = tool_dir.string() + ":/usr/bin:/bin";
      ::setenv("PATH", path.c_str(), 1);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);  // the server's per-request lines
      ::execl(harness.c_str(), harness.c_str(), token.c_str(), std::to_string(port).c_str(), nullptr);
      ::_exit(127);
    }
  }
  ~Server() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_;
};

class Client {
 public:
  Client() {
    auto deadline = Clock::now() + std::chrono::seconds(30);
    for (;;) {
      try {
        main_ = open("/ws");
        break;
      } catch (const std::exception&) {
        if (Clock::now() > deadline) throw;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    beast::flat_buffer buffer;
    main_->read(buffer);
    client_id_ = (*json::parse(beast::buffers_to_string(buffer.data())))["data"]["clientId"].get<std::string>();
  }

  std::unique_ptr<websocket::stream<tcp::socket>> open(const std::string& target) {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(io_);
    tcp::resolver resolver(io_);
    asio::connect(ws->next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws->next_layer().set_option(tcp::no_delay(true));
    ws->set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(http::field::sec_websocket_protocol, token); }));
    ws->handshake("localhost:" + std::to_string(port), target);
    return ws;
  }

  std::string post(const std::string& target, const std::string& body) {
    tcp::socket socket(io_);
    tcp::resolver resolver(io_);
    asio::connect(socket, resolver.resolve("127.0.0.1", std::to_string(port)));
    http::request<http::string_body> req(http::verb::post, target, 11);
    req.set(http::field::host, "localhost");
    req.set(http::field::authorization, token);
    req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    return res.body();
  }

  std::string new_session() {
    return (*json::parse(post("/session", json::write_compact({{"clientId", client_id_}}))))["sessionId"]
        .get<std::string>();
  }

  asio::io_context io_;
  std::unique_ptr<websocket::stream<tcp::socket>> main_;
  std::string client_id_;
};

double server_throughput(Client& client, size_t bytes) {
  std::string sid = client.new_session();
  auto ws = client.open("/ws/session/" + sid);
  auto t0 = Clock::now();
  client.post("/flood/" + sid + "/start", R"({"config":{}})");
  beast::flat_buffer buffer;
  size_t total = 0;
  for (;;) {
    ws->read(buffer);
    if (!ws->got_binary()) break;  // the exit text
    total += buffer.size();
    buffer.consume(buffer.size());
  }
  double s = seconds_since(t0);
  if (total != bytes) std::printf("server path got %zu of %zu bytes\n", total, bytes);
  return static_cast<double>(total) / s / (1024 * 1024);
}

void server_echo(Client& client, int count) {
  std::string sid = client.new_session();
  auto ws = client.open("/ws/session/" + sid);
  client.post("/echo/" + sid + "/start", R"({"config":{}})");
  // Wait until cat is there and the terminal raw.
  beast::flat_buffer buffer;
  ws->binary(true);
  std::string seen;
  while (seen.find("ready\n") == std::string::npos) {
    ws->read(buffer);
    seen += beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
  }
  std::vector<double> us;
  for (int i = 0; i < count; ++i) {
    char key = static_cast<char>('a' + i % 26);
    auto t0 = Clock::now();
    ws->write(asio::buffer(&key, 1));
    for (bool got = false; !got;) {
      ws->read(buffer);
      std::string frame = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      got = frame.find(key) != std::string::npos;
    }
    us.push_back(seconds_since(t0) * 1e6);
  }
  print_percentiles("keystroke echo, through the server", us);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  size_t bytes = mib * 1024 * 1024;
  fs::path bin_dir = fs::canonical("/proc/self/exe").parent_path();
  fs::path harness = bin_dir / "server-harness";
  if (!fs::exists(harness)) {
    std::fprintf(stderr, "needs %s\n", harness.c_str());
    return 2;
  }
  char tmpl[] = "/tmp/pty-bench-XXXXXX";
  fs::path tool_dir = ::mkdtemp(tmpl);
  std::ofstream(tool_dir / "velmot") << tool_script(bytes);
  fs::permissions(tool_dir / "velmot", fs::perms::owner_all);

  try {
    Server server(harness, tool_dir);
    Client client;
    std::printf("throughput, %zu MiB from the child:\n", mib);
    // Alternate the two paths so that neither gets a quieter machine.
    std::vector<double> plain, served;
    for (int round = 0; round < 5; ++round) {
      plain.push_back(plain_throughput(bytes));
      served.push_back(server_throughput(client, bytes));
      std::printf("  round %d: plain reader %.1f MiB/s, through the server %.1f MiB/s\n", round + 1, plain.back(),
                  served.back());
    }
    std::sort(plain.begin(), plain.end());
    std::sort(served.begin(), served.end());
    std::printf("throughput (median): plain reader %.1f MiB/s, through the server %.1f MiB/s, ratio %.2f\n", plain[2],
                served[2], served[2] / plain[2]);

    plain_echo(2000);
    server_echo(client, 2000);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    fs::remove_all(tool_dir);
    return 1;
  }
  fs::remove_all(tool_dir);
  return 0;
}
