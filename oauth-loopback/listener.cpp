#include "oauth-loopback/listener.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "oauth-loopback/head_reader.h"
#include "platform/common/fd.h"
#include "platform/common/write_all.h"

namespace oauth {

using vel::Fd;

struct Listener::Shared {
  Fd stop{::eventfd(0, EFD_CLOEXEC)};  // the owner's request to end, readable once written
  std::atomic<bool> ended = false;
};

namespace {

using Clock = std::chrono::steady_clock;

// After a failed accept (no free descriptors) or poll, the thread rests this long rather than
// spin.
constexpr auto retry_pause = std::chrono::milliseconds(50);

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A bound, listening socket, or the errno of the step that failed.
struct Bind {
  Fd fd;
  int error = 0;
};

// 127.0.0.1 (AF_INET) or [::1] (AF_INET6, which then takes no IPv4) at `port`.
Bind bind_loopback(int family, uint16_t port) {
  const auto failed = [] { return Bind{Fd(), errno}; };
  Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return failed();
  const int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return failed();
  int rc;
  if (family == AF_INET6) {
    if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) return failed();
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    rc = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } else {
    const sockaddr_in address = loopback(port);
    rc = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  if (rc != 0 || ::listen(fd.get(), 128) != 0) return failed();
  return {std::move(fd), 0};
}

// What the thread listens on: 127.0.0.1 and, where the machine has an IPv6 loopback, [::1] at
// the same port. A browser may try [::1] first for "localhost"; were that address left free,
// any local user could bind it as soon as the port showed and take the browser's callback.
struct Bound {
  std::vector<Fd> sockets;
  uint16_t port = 0;
};

// A port of the system's choosing whose [::1] is taken is traded for another this many times.
constexpr int port_choices = 64;

vel::Result<Bound> bind_both(uint16_t port) {
  // The ports given up stay bound until the end, so that the system does not offer them again.
  std::vector<Fd> given_up;
  for (int choice = 1;; ++choice) {
    Bind v4 = bind_loopback(AF_INET, port);
    if (v4.error != 0) return vel::fail_errno(v4.error);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(v4.fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return vel::fail_errno(errno);
    }
    Bound bound{{}, ntohs(address.sin_port)};
    Bind v6 = bind_loopback(AF_INET6, bound.port);
    bound.sockets.push_back(std::move(v4.fd));
    if (v6.error == 0) bound.sockets.push_back(std::move(v6.fd));
    // Without an IPv6 loopback, nobody can take [::1] either.
    const bool no_ipv6 = v6.error == EAFNOSUPPORT || v6.error == EADDRNOTAVAIL;
    if (v6.error == 0 || no_ipv6) return bound;
    if (port != 0 || choice == port_choices) return vel::fail_errno(v6.error);
    given_up.push_back(std::move(bound.sockets.front()));
  }
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  size_t start = 0;
  for (size_t at; (at = text.find(from, start)) != std::string::npos; start = at + from.size()) {
    out.append(text, start, at - start);
    out.append(to);
  }
  out.append(text, start);
  text = std::move(out);
}

struct ThreadContext {
  DeliverCallback deliver;
  std::optional<std::string> response;
  std::vector<Fd> listeners;
  uint16_t port;
};

// One open connection: reading its head until `reply` is set, then sending that.
struct Connection {
  Fd fd;
  Clock::time_point deadline;
  HeadReader head;
  std::optional<std::string> reply;
  size_t sent = 0;  // of the reply
};

// Takes in what the connection has sent by now, until it tells what the connection wants.
Verdict read_head(Connection& c) {
  for (;;) {
    char buffer[4096];
    const ssize_t n = ::recv(c.fd.get(), buffer, sizeof buffer, 0);
    if (n > 0) {
      Verdict verdict = c.head.take({buffer, static_cast<size_t>(n)});
      if (verdict.kind != Verdict::wait) return verdict;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return {Verdict::wait, {}};
    } else {
      // The peer has finished sending, or its connection failed: a head that can no longer be
      // completed is refused like one that does not parse.
      return {Verdict::refuse, {}};
    }
  }
}

// Sends what the connection takes of its answer now; true while the rest must wait for room.
// A peer that has gone before its answer is its own business.
bool send_some(Connection& c) {
  const std::string& reply = *c.reply;
  while (c.sent < reply.size()) {
    const ssize_t n = ::send(c.fd.get(), reply.data() + c.sent, reply.size() - c.sent, MSG_NOSIGNAL);
    if (n > 0) {
      c.sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }
  return false;
}

int poll_timeout_ms(Clock::time_point now, std::optional<Clock::time_point> wake) {
  if (!wake) return -1;
  if (*wake <= now) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count());
}

// Accepts every connection waiting at the listener; past connection_limit, the oldest open
// ones are closed. False when accepting failed for a reason that waiting at the listener again
// at once would not cure.
bool accept_waiting(const Fd& listener, uint16_t port, std::vector<Connection>& open, Clock::time_point now) {
  for (;;) {
    const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    if (open.size() == connection_limit) open.erase(open.begin());
    open.push_back({Fd(fd), now + connection_time_limit, HeadReader(port), std::nullopt, 0});
  }
}

// The listener's thread. Each round waits for the owner's wake-up, a new connection on either
// address, a connection's bytes or room for its answer, or the nearest connection's time limit.
void serve(ThreadContext context, Listener::Shared& shared) {
  std::vector<Connection> open;  // oldest first
  std::vector<pollfd> fds;
  Clock::time_point accept_again;  // after a failed accept
  std::optional<std::string> delivered;
  for (;;) {
    Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> wake;
    const auto wake_by = [&wake](Clock::time_point t) { wake = wake ? std::min(*wake, t) : t; };
    fds.clear();
    fds.push_back({shared.stop.get(), POLLIN, 0});
    for (const Fd& listener : context.listeners) {
      fds.push_back({now < accept_again ? -1 : listener.get(), POLLIN, 0});
    }
    if (now < accept_again) wake_by(accept_again);
    const size_t first = fds.size();  // the connections' entries
    for (const Connection& c : open) {
      fds.push_back({c.fd.get(), static_cast<short>(c.reply ? POLLOUT : POLLIN), 0});
      wake_by(c.deadline);
    }
    if (::poll(fds.data(), fds.size(), poll_timeout_ms(now, wake)) < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(retry_pause);
      continue;
    }
    if (fds[0].revents != 0) break;
    now = Clock::now();

    bool stopping = false;
    for (size_t i = 0; i < open.size() && !stopping; ++i) {
      Connection& c = open[i];
      if (fds[first + i].revents == 0) continue;
      if (c.reply) {
        if (!send_some(c)) c.fd.reset();
        continue;
      }
      Verdict verdict = read_head(c);
      switch (verdict.kind) {
        case Verdict::wait:
          break;
        case Verdict::refuse:
          c.fd.reset();
          break;
        case Verdict::deliver:
          if (!verdict.text.empty()) delivered = std::move(verdict.text);
          stopping = true;
          break;
        case Verdict::stop:
          stopping = true;
          break;
        case Verdict::answer: {
          const std::string page = compose_page(context.response, verdict.text, context.port);
          c.reply = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", page.size(), page);
          c.deadline = now + connection_time_limit;
          if (!send_some(c)) c.fd.reset();
          break;
        }
      }
    }
    if (stopping) break;
    std::erase_if(open, [now](const Connection& c) { return !c.fd || c.deadline <= now; });
    for (size_t i = 0; i < context.listeners.size(); ++i) {
      if (fds[1 + i].revents != 0 && !accept_waiting(context.listeners[i], context.port, open, now)) {
        accept_again = now + retry_pause;
      }
    }
  }
  if (delivered) context.deliver(std::move(*delivered));
  // Marked before the context goes with the listener: once the port refuses connections, the
  // owner can tell that joining waits for nothing.
  shared.ended = true;
}

}  // namespace

std::string compose_page(const std::optional<std::string>& response, std::string_view host, uint16_t port) {
  const std::string script = fmt::format(
      "<script>fetch(\"http://{}:{}/cb\",{{headers:{{\"Full-Url\":window.location.href}}}})</script>", host, port);
  if (!response) return "<html><head>" + script + "</head><body>Please return to the app.</body></html>";
  std::string page = *response;
  if (page.find("<head>") != std::string::npos) {
    replace_all(page, "<head>", "<head>" + script);
  } else if (page.find("<body>") != std::string::npos) {
    replace_all(page, "<body>", "<head>" + script + "</head><body>");
  } else {
    page = "<head>" + script + "</head>" + page;
  }
  return page;
}

Listener::Listener(uint16_t port, std::shared_ptr<Shared> shared, std::thread thread)
    : port_(port), shared_(std::move(shared)), thread_(std::move(thread)) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    end();
    port_ = other.port_;
    shared_ = std::move(other.shared_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Listener::~Listener() { end(); }

bool Listener::ended() const { return !shared_ || shared_->ended; }

void Listener::request_stop() {
  if (!shared_) return;
  const uint64_t one = 1;
  (void)!::write(shared_->stop.get(), &one, sizeof one);
}

void Listener::end() {
  if (!thread_.joinable()) return;
  request_stop();
  thread_.join();
}

vel::Result<Listener> start_with_config(const OauthConfig& config, DeliverCallback deliver) {
  vel::Result<Bound> bound = vel::fail("could not resolve to any addresses");
  if (!config.ports) {
    bound = bind_both(0);
  } else {
    for (const uint16_t port : *config.ports) {
      bound = bind_both(port);
      if (bound) break;
    }
  }
  if (!bound) return std::unexpected(bound.error());

  auto shared = std::make_shared<Listener::Shared>();
  if (!shared->stop) return vel::fail_errno(errno);
  const uint16_t port = bound->port;
  ThreadContext context{std::move(deliver), config.response, std::move(bound->sockets), port};
  try {
    std::thread thread(
        [shared, context = std::move(context)]() mutable { serve(std::move(context), *shared); });
    return Listener(port, std::move(shared), std::move(thread));
  } catch (const std::system_error& e) {
    return vel::fail(fmt::format("failed to spawn thread: {}", e.what()));  // the listener closes with the context
  }
}

vel::Status cancel(uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return vel::fail_errno(errno);
  const sockaddr_in address = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINTR) return vel::fail_errno(errno);
    // A connect that a signal interrupted goes on in the background: the socket turns writable
    // once it has finished, and SO_ERROR then tells how.
    pollfd connecting{fd.get(), POLLOUT, 0};
    while (::poll(&connecting, 1, -1) < 0) {
      if (errno != EINTR) return vel::fail_errno(errno);
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return vel::fail_errno(errno);
    if (error != 0) return vel::fail_errno(error);
  }
  return vel::write_all(fd.get(), stop_signal, vel::Descriptor::socket);
}

}  // namespace oauth
