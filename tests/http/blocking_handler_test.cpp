// A handler that blocks runs on the blocking pool: the connections' threads, each serving many
// connections, go on answering others meanwhile, and its connection counts as admitted from the
// moment its request passed the credentials check, not only once the answer is out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/common/fd.h"
#include "platform/http/server.h"

namespace {

using namespace std::chrono_literals;

// Handlers held until released, as a start that waits on a busy disk.
struct Gate {
  std::mutex lock;
  std::condition_variable changed;
  int inside = 0;
  bool open = false;

  void enter() {
    std::unique_lock guard(lock);
    ++inside;
    changed.notify_all();
    changed.wait_for(guard, 60s, [&] { return open; });
  }
  bool wait_inside(int count) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, 60s, [&] { return inside >= count; });
  }
  void release() {
    std::lock_guard guard(lock);
    open = true;
    changed.notify_all();
  }
};

uint16_t serve_on_free_port(std::shared_ptr<Gate> gate) {
  auto router = std::make_shared<http::Router>();
  http::Endpoint slow;
  slow.body_limit = 1024;
  slow.blocking = true;
  slow.handle = [gate](http::Request&) {
    gate->enter();
    return http::text(200, "slow");
  };
  router->route("POST", "/slow", std::move(slow));
  http::Endpoint fast;
  fast.handle = [](http::Request&) { return http::text(200, "fast"); };
  router->route("GET", "/fast", std::move(fast));
  http::Layer credentials;
  credentials.admits = [](const http::Request& req) { return req.headers.first("x-key") != nullptr; };
  router->layer(std::move(credentials));

  http::ServeOptions options;
  options.max_unadmitted = 1;  // a blocked request that still counted as unadmitted would be cut
  for (uint16_t port = 23300; port < 23400; ++port) {
    auto listener = http::bind_first("127.0.0.1", port);
    if (!listener) continue;
    EXPECT_TRUE(http::serve(std::move(*listener), router, options));
    return port;
  }
  ADD_FAILURE() << "no free port in 23300-23399";
  return 0;
}

vel::Fd send_request(uint16_t port, const std::string& request) {
  vel::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  return fd;
}

// Everything the server sends until it closes, or what came within `limit`.
std::string read_all(const vel::Fd& fd, std::chrono::milliseconds limit) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd.get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return got;
    char buffer[4096];
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n <= 0) return got;
    got.append(buffer, static_cast<size_t>(n));
  }
}

TEST(BlockingHandler, OthersAreAnsweredMeanwhileAndItsConnectionIsAdmitted) {
  auto gate = std::make_shared<Gate>();
  const uint16_t port = serve_on_free_port(gate);
  ASSERT_NE(port, 0);

  // More held requests than there are connection threads: each thread has some.
  constexpr int held = 24;
  const std::string slow = "POST /slow HTTP/1.1\r\nhost: x\r\nx-key: 1\r\ncontent-length: 2\r\nconnection: close\r\n\r\nhi";
  std::vector<vel::Fd> waiting;
  for (int i = 0; i < held; ++i) waiting.push_back(send_request(port, slow));
  ASSERT_TRUE(gate->wait_inside(held));

  const auto fast = send_request(port, "GET /fast HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n");
  const std::string answer = read_all(fast, 30s);
  EXPECT_NE(answer.find("\r\n\r\nfast"), std::string::npos) << "while handlers block: " << answer;

  gate->release();
  for (int i = 0; i < held; ++i) {
    const std::string got = read_all(waiting[i], 30s);
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << "held request " << i << ": " << got;
    EXPECT_NE(got.find("\r\n\r\nslow"), std::string::npos) << "held request " << i << ": " << got;
  }
}

}  // namespace
