// POST /session through the headless server, against a minimal Boost.Beast server that does the
// same work (token check, body parse, known-client check, new id into a locked table, JSON
// answer), under the same load: 1, 8 and 64 keep-alive connections, each sending its next
// request as soon as the answer is in.
//
//   request_bench [SECONDS [ROUNDS]]   (defaults 1.5, 7)
//
// Each round measures both servers right after each other; the figures are medians over the
// rounds. Both servers take the first free port of 23850-23899. Figures only: nothing here
// passes or fails on time.
//
//   request_bench --minimal-server TOKEN CLIENT_ID PORT   the baseline server itself
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/common/server_process.h"
#include "platform/json/json.h"
#include "src/server/state.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The same token goes to the headless harness and, through argv, to the minimal server, so both
// check one Authorization value.
const std::string token = bench::kHarnessToken;

// As many threads as the server's runtime has.
unsigned server_threads() { return std::max(2u, std::min(8u, std::thread::hardware_concurrency())); }

// ---------------------------------------------------------------------------------------------
// The baseline: Beast's plain asynchronous server, one strand per connection.

struct MinimalState {
  // Compared verbatim against the whole Authorization header, with no scheme prefix stripped.
  std::string token;
  // Filled once in minimal_server before any thread runs io, and only read in answer afterwards,
  // so it is read without the mutex.
  std::set<std::string> clients;
  // Guards only `sessions`, the one table written while requests are served.
  std::mutex mutex;
  std::unordered_map<std::string, std::string> sessions;  // session id -> client id
};

// Checks run in a fixed order: route, token, body shape, known client, then the insert. A GET to
// /session answers 404 before the token is looked at, and a wrong token answers 401 before the
// body is parsed. The keep-alive of the request is copied to the answer, and MinimalConnection
// reads it to decide whether to read again.
http::response<http::string_body> answer(MinimalState& state, const http::request<http::string_body>& req) {
  http::response<http::string_body> res(http::status::ok, req.version());
  res.keep_alive(req.keep_alive());
  // Sets status, type and body on the shared response and returns it, so every failure keeps the
  // request's version and keep-alive.
  auto fail = [&](http::status status, std::string body) {
    res.result(status);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
  };
  if (req.method() != http::verb::post || req.target() != "/session") return fail(http::status::not_found, "");
  if (req[http::field::authorization] != state.token) return fail(http::status::unauthorized, "");
  // A body that does not parse, is not an object, or lacks a string clientId all give the same
  // 422.
  auto body = json::parse(req.body());
  if (!body || !body->is_object() || !body->contains("clientId") || !(*body)["clientId"].is_string())
    return fail(http::status::unprocessable_entity, "missing field `clientId`");
  const std::string client_id = (*body)["clientId"].get<std::string>();
  if (!state.clients.contains(client_id)) return fail(http::status::bad_request, "Invalid connection id");
  // The id is made outside the lock, so only the table insert is serialised across threads.
  const std::string session_id = server::new_uuid_v4();  // the same ids as the server makes
  {
    std::lock_guard lock(state.mutex);
    // If the id were already present, emplace would leave the old entry as it is.
    state.sessions.emplace(session_id, client_id);
  }
  // The status stays the 200 set when `res` was built.
  res.set(http::field::content_type, "application/json");
  res.body() = json::write_compact(json::Value{{"sessionId", session_id}});
  res.prepare_payload();
  return res;
}

// Lives only as long as a handler holds `self`. read must be called on an object already owned by
// a shared_ptr, as accept_next does with make_shared.
class MinimalConnection : public std::enable_shared_from_this<MinimalConnection> {
 public:
  MinimalConnection(tcp::socket socket, MinimalState& state) : stream_(std::move(socket)), state_(state) {}
  void read() {
    // Each request starts from an empty message so no field or body of the previous one remains;
    // `buffer_` is kept and may already hold bytes of the next request.
    req_ = {};
    http::async_read(stream_, buffer_, req_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->close();
      // The answer is kept in a member because async_write needs it to live until the write
      // completes.
      self->res_ = answer(self->state_, self->req_);
      http::async_write(self->stream_, self->res_, [self](beast::error_code ec, size_t) {
        // On an error or a non-keep-alive answer no further read is posted, so the last `self`
        // goes and the connection is destroyed.
        if (ec || !self->res_.keep_alive()) return self->close();
        self->read();
      });
    });
  }

 private:
  // Shutdown errors are ignored; the socket itself closes when `stream_` is destroyed.
  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }
  beast::tcp_stream stream_;
  MinimalState& state_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
};

// Each accepted socket gets its own strand, so the handlers of one connection never overlap even
// with several threads on `io`. The accept is re-armed after every completion, failed or not,
// which keeps `io` from running out of work.
void accept_next(tcp::acceptor& acceptor, asio::io_context& io, MinimalState& state) {
  acceptor.async_accept(asio::make_strand(io), [&](beast::error_code ec, tcp::socket socket) {
    if (!ec) {
      // A failure to set no-delay only lands in `ec` and is not acted on.
      socket.set_option(tcp::no_delay(true), ec);
      std::make_shared<MinimalConnection>(std::move(socket), state)->read();
    }
    accept_next(acceptor, io, state);
  });
}

// Binds the first resolved localhost endpoint that opens, binds and listens, prints the ready
// line, and serves on server_threads() threads in all, this one included.
int minimal_server(const std::string& tok, const std::string& client_id, uint16_t port) {
  asio::io_context io;
  MinimalState state;
  state.token = tok;
  state.clients.insert(client_id);
  tcp::acceptor acceptor(io);
  beast::error_code ec;
  auto endpoints = tcp::resolver(io).resolve("localhost", std::to_string(port), ec);
  for (const auto& entry : endpoints) {
    // Closing first discards an acceptor left open by a failed attempt on the previous endpoint.
    acceptor.close(ec);
    acceptor.open(entry.endpoint().protocol(), ec);
    if (ec) continue;
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor.bind(entry.endpoint(), ec);
    if (!ec) acceptor.listen(128, ec);
    if (!ec) break;
  }
  // When every endpoint failed, `ec` holds the error of the last one tried.
  if (ec || endpoints.empty()) {
    std::fprintf(stderr, "Failed to bind to port %u: %s\n", port, ec.message().c_str());
    return 1;
  }
  std::printf("listening on localhost:%u\n", port);
  // The flush is needed here: this mode returns before main sets line buffering, so without it the
  // ready line could stay buffered when stdout is not a terminal.
  std::fflush(stdout);
  accept_next(acceptor, io, state);
  std::vector<std::thread> threads;
  // Starting at 1 leaves one thread for the io.run call below.
  for (unsigned i = 1; i < server_threads(); ++i) threads.emplace_back([&] { io.run(); });
  io.run();
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The load generator: raw requests prepared once, answers read just far enough to know that one
// is whole and was a 200.

class LoadConnection : public std::enable_shared_from_this<LoadConnection> {
 public:
  // Connects synchronously, so a failed connect throws out of the constructor. `request` and
  // `stop` are referenced, not copied, and belong to drive.
  LoadConnection(asio::io_context& io, const tcp::resolver::results_type& at, const std::string& request,
                 std::atomic<bool>& stop)
      : socket_(io), request_(request), stop_(stop) {
    asio::connect(socket_, at);
    socket_.set_option(tcp::no_delay(true));
  }
  // Each connection keeps exactly one request in flight: write, read the whole answer, write
  // again.
  void start() { send(); }
  // Atomic because io threads increment while drive's thread reads the totals.
  std::atomic<uint64_t> done{0};
  std::atomic<uint64_t> failed{0};

 private:
  void send() {
    // Stop is checked only before a write, so an answer already asked for is still read, and then
    // the chain ends and io.run can return.
    if (stop_.load(std::memory_order_relaxed)) return;
    asio::async_write(socket_, asio::buffer(request_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      // With one request in flight no bytes follow an answer, so each answer is read from the
      // start of the buffer.
      self->have_ = 0;
      self->receive();
    });
  }
  void receive() {
    // An answer must fit in the 4096-byte buffer.
    socket_.async_read_some(asio::buffer(buffer_.data() + have_, buffer_.size() - have_),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return;
                              self->have_ += n;
                              if (!self->whole()) return self->receive();
                              self->send();
                            });
  }
  // Finds the end of the head, takes Content-Length from any header line case-insensitively, and
  // needs the head, its blank line and the body. Example: a blank line at offset 120 and a length
  // of 50 need 174 bytes; a 200 status line counts as done, anything else as failed.
  bool whole() {
    const std::string_view got(buffer_.data(), have_);
    const size_t end = got.find("\r\n\r\n");
    if (end == std::string_view::npos) return false;
    size_t length = 0;
    // The CRLF that opens the blank line sits at `end`, so the loop stops there. The value starts
    // 17 bytes past a CRLF, and strtoul skips the space before it.
    for (size_t at = got.find("\r\n"); at < end; at = got.find("\r\n", at + 2)) {
      const std::string_view line = got.substr(at + 2, 15);
      if (line.size() == 15 && strncasecmp(line.data(), "content-length:", 15) == 0)
        length = std::strtoul(got.data() + at + 17, nullptr, 10);
    }
    if (have_ < end + 4 + length) return false;
    (got.substr(0, 12) == "HTTP/1.1 200" ? done : failed).fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  tcp::socket socket_;
  const std::string& request_;
  std::atomic<bool>& stop_;
  std::array<char, 4096> buffer_{};
  size_t have_ = 0;
};

struct Load {
  double rate = 0;
  uint64_t failed = 0;
};

// Requests per second over `seconds`, after a short warm-up.
Load drive(uint16_t port, const std::string& client_id, int connections, double seconds) {
  const std::string body = json::write_compact(json::Value{{"clientId", client_id}});
  const std::string request = "POST /session HTTP/1.1\r\nhost: localhost:" + std::to_string(port) +
                              "\r\nauthorization: " + token + "\r\ncontent-type: application/json\r\ncontent-length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  asio::io_context io;
  const auto at = tcp::resolver(io).resolve("localhost", std::to_string(port));
  std::atomic<bool> stop{false};
  std::vector<std::shared_ptr<LoadConnection>> conns;
  // All sockets connect before any request is sent.
  for (int i = 0; i < connections; ++i) conns.push_back(std::make_shared<LoadConnection>(io, at, request, stop));
  for (auto& c : conns) c->start();
  std::vector<std::thread> threads;
  const unsigned n = std::min<unsigned>(static_cast<unsigned>(connections), 4);
  for (unsigned i = 0; i < n; ++i) threads.emplace_back([&] { io.run(); });
  auto count = [&] {
    uint64_t total = 0, failed = 0;
    for (auto& c : conns) total += c->done.load(), failed += c->failed.load();
    return std::pair{total, failed};
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto [before, failed_before] = count();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const auto [after, failed_after] = count();
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  // The threads return once each connection's chain ends at its next send.
  stop = true;
  for (auto& t : threads) t.join();
  // Example: 3000 answers counted over 1.5 s give a rate of 2000/s.
  return {static_cast<double>(after - before) / elapsed, failed_after - failed_before};
}

// ---------------------------------------------------------------------------------------------
// The headless server with one main socket open, so that its client id is registered.

struct Headless {
  std::unique_ptr<bench::ServerProcess> process;
  asio::io_context io;
  std::unique_ptr<websocket::stream<tcp::socket>> main;
  std::string client_id;

  // The first message on the main socket carries the client id; `io` is never run, as only
  // blocking calls are made on it.
  Headless() {
    process = bench::start_harness(23850, 50);
    main = std::make_unique<websocket::stream<tcp::socket>>(io);
    asio::connect(main->next_layer(), tcp::resolver(io).resolve("localhost", std::to_string(process->port())));
    main->set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(http::field::sec_websocket_protocol, token); }));
    main->handshake("localhost", "/ws");
    beast::flat_buffer buffer;
    main->read(buffer);
    client_id = (*json::parse(beast::buffers_to_string(buffer.data())))["data"]["clientId"].get<std::string>();
  }
};

// Runs this same binary in its --minimal-server mode on the harness's port range. The ready and
// bind-failure strings must match what minimal_server prints, and it accepts only the headless
// server's client id, so both servers get the same body.
std::unique_ptr<bench::ServerProcess> start_minimal(const fs::path& self, const std::string& client_id) {
  bench::ServerSpec spec;
  spec.argv = [self, client_id](uint16_t port) {
    return std::vector<std::string>{self, "--minimal-server", token, client_id, std::to_string(port)};
  };
  spec.listening = [](uint16_t port) { return "listening on localhost:" + std::to_string(port); };
  spec.bind_failed = "Failed to bind to port";
  spec.first_port = 23850;
  spec.port_count = 50;
  return bench::ServerProcess::start(spec);
}

}  // namespace

int main(int argc, char** argv) {
  // Only exactly four arguments after the program name select the server mode.
  if (argc == 5 && std::string(argv[1]) == "--minimal-server")
    return minimal_server(argv[2], argv[3], static_cast<uint16_t>(std::atoi(argv[4])));
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.5;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  // The resolved path of this executable is what start_minimal runs again.
  const fs::path self = fs::canonical("/proc/self/exe");
  try {
    Headless server;
    auto minimal = start_minimal(self, server.client_id);
    std::printf("POST /session, %d rounds of %.1f s per server; server on port %u, minimal Beast server on port %u\n",
                rounds, seconds, server.process->port(), minimal->port());
    // For each load level, every round drives both servers one after the other, so each ratio
    // compares figures taken under nearly the same machine state.
    for (int connections : {1, 8, 64}) {
      std::vector<double> served, baseline, ratio;
      uint64_t failed = 0;
      for (int round = 0; round < rounds; ++round) {
        const Load s = drive(server.process->port(), server.client_id, connections, seconds);
        const Load m = drive(minimal->port(), server.client_id, connections, seconds);
        served.push_back(s.rate);
        baseline.push_back(m.rate);
        ratio.push_back(s.rate / m.rate);
        // Failures are summed over all rounds and both servers and only reported, never counted
        // against a rate.
        failed += s.failed + m.failed;
      }
      std::printf("%2d connections: server %.0f/s, minimal %.0f/s (medians); median of the round ratios %.2f "
                  "(goal >= 0.80)%s\n",
                  connections, bench::median(served), bench::median(baseline), bench::median(ratio),
                  failed ? " -- some answers were not 200" : "");
      std::printf("    rounds:");
      for (size_t i = 0; i < ratio.size(); ++i) std::printf(" %.0f/%.0f", served[i], baseline[i]);
      std::printf("\n");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
