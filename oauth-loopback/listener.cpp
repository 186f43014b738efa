#include "oauth-loopback/listener.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <thread>

#include "oauth-loopback/request_head.h"
#include "platform/common/fd.h"
#include "platform/common/utf8.h"
#include "platform/common/write_all.h"

namespace oauth {

using vel::Fd;

struct Listener::Shared {
  Fd stop{::eventfd(0, EFD_CLOEXEC)};  // the owner's request to end, readable once written
  std::atomic<bool> ended = false;
};

namespace {

constexpr size_t receive_buffer_size = 4048;
constexpr size_t max_header_lines = 32;
// A browser that connects and says nothing must not hold the listener for ever: the stop
// signal and the real callback queue up behind it.
constexpr int connection_timeout_seconds = 10;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

vel::Result<Fd> bind_loopback(uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return vel::fail_errno(errno);
  const int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return vel::fail_errno(errno);
  const sockaddr_in address = loopback(port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return vel::fail_errno(errno);
  }
  if (::listen(fd.get(), 128) != 0) return vel::fail_errno(errno);
  return fd;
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
  Fd listener;
  uint16_t port;
};

enum class Wait { ready, timed_out, stop };

// Waits until `fd` can be read (a negative `fd`: only the time), or the owner asks the thread to
// end. A failing poll counts as the time being up.
Wait wait_for(int fd, const Listener::Shared& shared, int timeout_ms) {
  pollfd fds[2] = {{shared.stop.get(), POLLIN, 0}, {fd, POLLIN, 0}};
  int n;
  do {
    n = ::poll(fds, 2, timeout_ms);
  } while (n < 0 && errno == EINTR);
  if (n > 0 && fds[0].revents != 0) return Wait::stop;
  return n > 0 ? Wait::ready : Wait::timed_out;
}

void oauth_accept_loop(ThreadContext context, Listener::Shared& shared) {
  // A lasting failure (no free descriptors) would otherwise spin.
  const auto pause = [&shared] { return wait_for(-1, shared, 50) != Wait::stop; };
  for (;;) {
    const Wait listening = wait_for(context.listener.get(), shared, -1);
    if (listening == Wait::stop) break;
    if (listening != Wait::ready) {
      if (pause()) continue;
      break;
    }
    const int connection = ::accept4(context.listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      if (errno == EINTR || pause()) continue;
      break;
    }
    // The first bytes are waited for here, so that the owner's request to end is heard while a
    // browser says nothing; one that stays silent is given up as handle_connection would.
    const Wait first_bytes = wait_for(connection, shared, connection_timeout_seconds * 1000);
    if (first_bytes != Wait::ready) {
      ::close(connection);
      if (first_bytes == Wait::stop) break;
      continue;
    }
    auto result = handle_connection(connection, context.response, context.port);
    if (!result) continue;
    if (!result->empty()) context.deliver(std::move(*result));
    break;
  }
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

std::optional<std::string> handle_connection(int connection_fd, const std::optional<std::string>& response,
                                             uint16_t port) {
  Fd connection(connection_fd);
  const timeval timeout{connection_timeout_seconds, 0};
  ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(connection.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

  // One read, into a zeroed buffer that the parser sees whole: bytes never sent read as zeros,
  // which ends an incomplete head with a parse error.
  std::array<char, receive_buffer_size> buffer{};
  ssize_t n;
  do {
    n = ::recv(connection.get(), buffer.data(), buffer.size(), 0);
  } while (n < 0 && errno == EINTR);

  const std::string_view bytes(buffer.data(), buffer.size());
  if (bytes.starts_with(stop_signal)) return std::string();

  const RequestHead head = parse_request_head(bytes, max_header_lines);
  if (head.status == RequestHead::Status::error) return std::nullopt;
  if (head.target.value_or("") == "/exit") return std::string();

  std::string_view host = "127.0.0.1";
  for (const auto& header : head.headers) {
    if (header.name == "Full-Url") return vel::utf8_lossy(header.value);
    if (header.name == "Host") host = vel::utf8_lossy(header.value).starts_with("localhost") ? "localhost" : "127.0.0.1";
  }

  const std::string page = compose_page(response, host, port);
  // A browser that has gone before the page is its own business.
  const std::string reply = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", page.size(), page);
  (void)vel::write_all(connection.get(), reply, vel::Descriptor::socket);
  return std::nullopt;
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
  vel::Result<Fd> bound = vel::fail("could not resolve to any addresses");
  if (!config.ports) {
    bound = bind_loopback(0);
  } else {
    for (const uint16_t port : *config.ports) {
      bound = bind_loopback(port);
      if (bound) break;
    }
  }
  if (!bound) return std::unexpected(bound.error());

  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(bound->get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return vel::fail_errno(errno);
  }
  const uint16_t port = ntohs(address.sin_port);

  auto shared = std::make_shared<Listener::Shared>();
  if (!shared->stop) return vel::fail_errno(errno);
  ThreadContext context{std::move(deliver), config.response, std::move(*bound), port};
  try {
    std::thread thread([shared, context = std::move(context)]() mutable {
      oauth_accept_loop(std::move(context), *shared);
    });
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
    return vel::fail_errno(errno);
  }
  return vel::write_all(fd.get(), stop_signal, vel::Descriptor::socket);
}

}  // namespace oauth
