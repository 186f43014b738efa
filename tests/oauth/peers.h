#pragma once
// The listener's peers in the tests: a browser's connections, and what a listener delivers.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "oauth-loopback/listener.h"
#include "platform/common/fd.h"

namespace oauth_test {

using namespace std::chrono_literals;

// Collects what a listener delivers.
struct Inbox {
  std::mutex mutex;
  std::vector<std::string> urls;
  oauth::DeliverCallback callback() {
    return [this](std::string url) {
      std::lock_guard lock(mutex);
      urls.push_back(std::move(url));
    };
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return urls;
  }
};

inline int connect_to(uint16_t port, bool ipv6 = false) {
  const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int rc;
  if (ipv6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  // A listener that never closes the connection fails the test instead of hanging it.
  const timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

inline void send_text(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the listener has closed: what it answered is read next
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// What arrives until the listener closes the connection (a reset counts as the close), then
// "<still open>" if it has not closed it within a minute.
inline std::string read_to_close(int fd) {
  std::string answer;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      answer.append(buffer, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) answer += "<still open>";
      return answer;
    }
  }
}

// Whether the listener still holds the connection open without having answered.
inline bool still_open(int fd) {
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// A connection that has sent `bytes` and is left open.
inline vel::Fd connect_and_send(uint16_t port, std::string_view bytes) {
  vel::Fd fd(connect_to(port));
  EXPECT_TRUE(fd);
  if (fd) send_text(fd.get(), bytes);
  return fd;
}

// A row of /proc/net/tcp: one end of a TCP connection as the kernel lists it.
struct TcpRow {
  std::string local, remote;  // "ADDRESS:PORT" in hex, as the kernel writes them
  unsigned state = 0;         // 1 established, 2 SYN sent, ...
  unsigned long rx_queue = 0;  // bytes received and not read yet
};

// The text the kernel writes for an IPv4 address and port: the address as the 32-bit number
// it is in memory (so 127.0.0.1 is 0100007F on a little-endian machine), the port as it is.
inline std::string tcp_address(in_addr address, uint16_t port) {
  uint32_t raw;
  std::memcpy(&raw, &address, sizeof raw);
  return fmt::format("{:08X}:{:04X}", raw, port);
}

inline std::string loopback_address(uint16_t port) {
  in_addr address{};
  address.s_addr = htonl(INADDR_LOOPBACK);
  return tcp_address(address, port);
}

inline std::vector<TcpRow> tcp_rows() {
  std::vector<TcpRow> rows;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, state, queues;  // queues: "tx_queue:rx_queue", in hex
    TcpRow row;
    fields >> slot >> row.local >> row.remote >> state >> queues;
    row.state = static_cast<unsigned>(std::strtoul(state.c_str(), nullptr, 16));
    row.rx_queue = std::strtoul(queues.substr(queues.find(':') + 1).c_str(), nullptr, 16);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Waits until the listener has read everything sent on the connection `fd` to its `port`: none of
// it is left in our sending queue, and its own end of the connection has nothing unread. Fails at
// once where /proc/net/tcp does not list that end, and after a minute where it is never so.
inline testing::AssertionResult taken_in(int fd, uint16_t port) {
  sockaddr_in self{};
  socklen_t length = sizeof self;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &length) != 0 || self.sin_family != AF_INET) {
    return testing::AssertionFailure() << "the connection has no IPv4 address of its own";
  }
  const std::string local = loopback_address(port), remote = tcp_address(self.sin_addr, ntohs(self.sin_port));
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    std::optional<unsigned long> unread;
    for (const TcpRow& row : tcp_rows()) {
      if (row.local == local && row.remote == remote) unread = row.rx_queue;
    }
    if (!unread) {
      return testing::AssertionFailure() << "/proc/net/tcp has no row from " << local << " to " << remote
                                         << ", the listener's end of the connection";
    }
    int unsent = 0;
    if (::ioctl(fd, SIOCOUTQ, &unsent) == 0 && unsent == 0 && *unread == 0) return testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() > deadline) {
      return testing::AssertionFailure() << unsent << " bytes unsent and " << *unread
                                         << " unread by the listener after a minute";
    }
    std::this_thread::sleep_for(5ms);
  }
}

enum class Sending { kept_open, ended };

// Sends `pieces` one at a time, as a slow network would deliver a head: each after the listener
// has read the one before. Then reads until the listener closes the connection. `ended`: the
// peer ends its sending half first.
inline std::string exchange_in_pieces(uint16_t port, const std::vector<std::string>& pieces,
                                      Sending then = Sending::kept_open) {
  const int fd = connect_to(port);
  EXPECT_GE(fd, 0);
  if (fd < 0) return "<no connection>";
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i != 0) {
      EXPECT_TRUE(taken_in(fd, port)) << "piece " << i - 1;
    }
    send_text(fd, pieces[i]);
  }
  if (then == Sending::ended) ::shutdown(fd, SHUT_WR);
  std::string answer = read_to_close(fd);
  ::close(fd);
  return answer;
}

// Sends `request` and reads until the listener closes the connection.
inline std::string exchange_with(uint16_t port, const std::string& request,
                                 Sending then = Sending::kept_open) {
  return exchange_in_pieces(port, {request}, then);
}

// Waits until `holds()` is true, for a minute at most; answers whether it came.
template <class Predicate>
bool within_a_minute(Predicate holds) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Waits until nothing listens at `port` any more.
inline bool ends(uint16_t port) {
  return within_a_minute([port] {
    const int fd = connect_to(port);
    if (fd < 0) return true;
    ::close(fd);
    return false;
  });
}

}  // namespace oauth_test
