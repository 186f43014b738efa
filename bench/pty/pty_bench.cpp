// Terminal output and keystrokes through the local server, against a plain pseudo-terminal.
//
//   pty_bench [MiB [PAIRS [KEYSTROKES]]]   (defaults 256, 9, 500)
//
// Each pair measures the plain path and the server path right after each other, so that both
// get the same machine; the figures are the medians over the pairs of the per-pair values.
// 1. Throughput: a child writes MiB mebibytes into its terminal. Plain: this process reads the
//    terminal itself. Server: the headless server runs the same child as a tool run and a
//    WebSocket client here only counts the bytes of the binary frames. No socket: the same run
//    with no session socket attached (the server reads and drops the output), timed until its
//    finish report less the fixed pause before the close frame; server against no socket shows
//    what the sending costs.
// 2. Keystroke echo: single keystrokes to `cat` in a raw terminal, timed until their echo
//    arrives: written straight to the terminal (plain) or sent on the session socket (server).
// The load average is printed before and after. The server takes the first free port of 23800-23849. Figures only: nothing here passes or
// fails on time.
#include <signal.h>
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

#include "bench/common/server_process.h"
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

const std::string token = bench::kHarnessToken;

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

struct Echo {
  double p50_ms = 0, p99_ms = 0;
};

Echo percentiles(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * static_cast<double>(us.size())))]; };
  return {at(0.50) / 1000, at(0.99) / 1000};
}

// Baseline: keystroke to cat and back on a plain terminal.
Echo plain_echo(int count) {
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
  ::kill(child->pid(), SIGKILL);
  (void)child->wait();
  return percentiles(std::move(us));
}

class Client {
 public:
  explicit Client(uint16_t port) : port_(port) {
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
    asio::connect(ws->next_layer(), resolver.resolve("localhost", std::to_string(port_)));
    ws->next_layer().set_option(tcp::no_delay(true));
    ws->set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(http::field::sec_websocket_protocol, token); }));
    ws->handshake("localhost:" + std::to_string(port_), target);
    return ws;
  }

  std::string post(const std::string& target, const std::string& body) {
    tcp::socket socket(io_);
    tcp::resolver resolver(io_);
    asio::connect(socket, resolver.resolve("localhost", std::to_string(port_)));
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

  uint16_t port_;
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

// The same run with no session socket: nothing is sent, the finish report on the main socket
// says when it is over.
double unsent_throughput(Client& client, size_t bytes) {
  std::string sid = client.new_session();
  auto t0 = Clock::now();
  client.post("/flood/" + sid + "/start", R"({"config":{}})");
  beast::flat_buffer buffer;
  for (;;) {
    client.main_->read(buffer);
    const std::string text = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    if (text.find("finish:" + sid) != std::string::npos) break;
  }
  // The run pauses 100 ms between its exit text and its close frame, before the finish report.
  double s = seconds_since(t0) - 0.1;
  return static_cast<double>(bytes) / s / (1024 * 1024);
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

Echo server_echo(Client& client, int count) {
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
  ws->close(websocket::close_code::normal);
  return percentiles(std::move(us));
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const int pairs = argc > 2 ? std::atoi(argv[2]) : 9;
  const int keystrokes = argc > 3 ? std::atoi(argv[3]) : 500;
  const size_t bytes = mib * 1024 * 1024;
  char tmpl[] = "/tmp/pty-bench-XXXXXX";
  fs::path tool_dir = ::mkdtemp(tmpl);
  std::ofstream(tool_dir / "velmot") << tool_script(bytes);
  fs::permissions(tool_dir / "velmot", fs::perms::owner_all);

  try {
    auto server = bench::start_harness(23800, 50, {{"PATH", tool_dir.string() + ":/usr/bin:/bin"}});
    Client client(server->port());
    std::printf("%d pairs; throughput of %zu MiB from the child, echo of %d keystrokes; server on port %u\n", pairs,
                mib, keystrokes, server->port());
    std::printf("load average before: %s (%u cores)\n", load_average().c_str(), std::thread::hardware_concurrency());
    std::vector<double> tp_ratio, unsent_rate, socket_ratio, plain_rate, served_rate, p50_ratio, p99_ratio, plain_p50, plain_p99, served_p50,
        served_p99;
    for (int pair = 0; pair < pairs; ++pair) {
      const double plain = plain_throughput(bytes);
      const double served = server_throughput(client, bytes);
      const double unsent = unsent_throughput(client, bytes);
      const Echo plain_keys = plain_echo(keystrokes);
      const Echo served_keys = server_echo(client, keystrokes);
      plain_rate.push_back(plain);
      served_rate.push_back(served);
      tp_ratio.push_back(served / plain);
      unsent_rate.push_back(unsent);
      socket_ratio.push_back(served / unsent);
      plain_p50.push_back(plain_keys.p50_ms);
      plain_p99.push_back(plain_keys.p99_ms);
      served_p50.push_back(served_keys.p50_ms);
      served_p99.push_back(served_keys.p99_ms);
      p50_ratio.push_back(served_keys.p50_ms / plain_keys.p50_ms);
      p99_ratio.push_back(served_keys.p99_ms / plain_keys.p99_ms);
      std::printf("  pair %d: plain %.1f MiB/s, server %.1f MiB/s (%.2f), no socket %.1f MiB/s (server/no socket "
                  "%.2f); echo p50/p99 plain %.3f/%.3f ms, server %.3f/%.3f ms\n",
                  pair + 1, plain, served, tp_ratio.back(), unsent, socket_ratio.back(), plain_keys.p50_ms, plain_keys.p99_ms, served_keys.p50_ms,
                  served_keys.p99_ms);
    }
    using bench::median;
    std::printf("throughput, median: plain %.1f MiB/s, server %.1f MiB/s; median of the pair ratios %.2f (goal >= 0.95)\n",
                median(plain_rate), median(served_rate), median(tp_ratio));
    std::printf("throughput without a session socket, median: %.1f MiB/s; median of the server/no-socket ratios %.2f "
                "(goal >= 0.95)\n",
                median(unsent_rate), median(socket_ratio));
    std::printf("echo p50, median: plain %.3f ms, server %.3f ms (goal <= 1 ms); median of the pair ratios %.2f\n",
                median(plain_p50), median(served_p50), median(p50_ratio));
    std::printf("echo p99, median: plain %.3f ms, server %.3f ms (goal <= 2 ms); median of the pair ratios %.2f\n",
                median(plain_p99), median(served_p99), median(p99_ratio));
    std::printf("load average after: %s\n", load_average().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    fs::remove_all(tool_dir);
    return 1;
  }
  fs::remove_all(tool_dir);
  return 0;
}
