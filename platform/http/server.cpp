// Listener, accept loop and the WebSocket handle over TCP; the connections themselves are in
// connection.h.
#include "platform/http/server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <chrono>
#include <limits>
#include <list>
#include <mutex>
#include <optional>

#include "platform/http/connection.h"
#include "platform/runtime/asio.h"

namespace http {

using tcp = net::ip::tcp;

// ---------------------------------------------------------------------------------------------
// Listener

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// The longest listen queue the system allows: a burst of connections (a dashboard opening many
// sockets at once) waits in it instead of having its handshakes dropped and retried seconds
// later. Linux caps the number given to listen() at net.core.somaxconn anyway.
int listen_backlog() {
  int value = 0;
  std::ifstream("/proc/sys/net/core/somaxconn") >> value;
  return std::max(value, SOMAXCONN);
}

}  // namespace

vel::Result<Listener> bind_first(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    if (rc == EAI_SYSTEM) return vel::fail(vel::os_error_text(errno));
    return vel::fail(std::string("failed to lookup address information: ") + ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, &::freeaddrinfo);
  std::optional<vel::Error> last;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    Listener sock(::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int fd = sock.release();
    if (fd < 0) {
      last = vel::Error{vel::os_error_text(errno)};
      continue;
    }
    sock = Listener(fd);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, listen_backlog()) != 0) {
      last = vel::Error{vel::os_error_text(errno)};
      continue;
    }
    return sock;
  }
  if (last) return std::unexpected(*last);
  return vel::fail("could not resolve to any address");
}

// ---------------------------------------------------------------------------------------------
// WebSocket

void WebSocket::read(std::function<void(Incoming)> done) const { impl_->read(std::move(done)); }

void WebSocket::send(Kind kind, std::string data, std::function<void(bool)> done) const {
  impl_->send(kind, std::move(data), std::move(done));
}

void WebSocket::send_all(std::vector<Message> messages, std::function<void(bool)> done) const {
  impl_->send_all(std::move(messages), std::move(done));
}

void WebSocket::post(std::function<void()> task) const { impl_->post(std::move(task)); }

// ---------------------------------------------------------------------------------------------
// Request heads

std::string websocket_accept(std::string_view key) {
  static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string input(key);
  input += guid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

namespace {

// The length of an absolute-form target's "scheme://" (a letter, then letters, digits, '+', '-'
// or '.', in either case), or 0.
size_t scheme_prefix(std::string_view target) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  const auto scheme_char = [&](char c) {
    return letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  };
  if (target.empty() || !letter(target.front())) return 0;
  const auto end =
      static_cast<size_t>(std::find_if_not(target.begin() + 1, target.end(), scheme_char) - target.begin());
  return target.substr(end).starts_with("://") ? end + 3 : 0;
}

}  // namespace

std::string path_of(std::string_view target) {
  // absolute-form: the authority after "scheme://" ends at the first '/', '?' or '#', so that a
  // query or fragment is never read as the path.
  if (const size_t authority = scheme_prefix(target); authority != 0) {
    target = target.substr(std::min(target.find_first_of("/?#", authority), target.size()));
    target = target.substr(0, target.find_first_of("?#"));
    return target.empty() ? std::string("/") : std::string(target);
  }
  // Authority-form and asterisk-form are for proxies and server-wide OPTIONS, neither of which
  // this server is; and a text without its leading '/' is no path at all, whatever it looks like.
  if (!target.starts_with('/')) return {};
  return std::string(target.substr(0, target.find_first_of("?#")));
}

Fields raw_fields(std::string_view head) {
  Fields fields;
  size_t eol = head.find("\r\n");  // past the request line
  while (eol != std::string_view::npos) {
    const size_t start = eol + 2;
    eol = head.find("\r\n", start);
    if (eol == std::string_view::npos || eol == start) break;
    const std::string_view line = head.substr(start, eol - start);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    fields.append(line.substr(0, colon), std::string(value));
  }
  return fields;
}


bool has_bare_line_feed(std::string_view head, size_t from) {
  for (size_t at = head.find('\n', from); at != std::string_view::npos; at = head.find('\n', at + 1)) {
    if (at == 0 || head[at - 1] != '\r') return true;
  }
  return false;
}

bool has_folded_line(std::string_view head) {
  if (!head.empty() && (head.front() == ' ' || head.front() == '\t')) return true;
  for (size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
    if (at + 2 < head.size() && (head[at + 2] == ' ' || head[at + 2] == '\t')) return true;
  }
  return false;
}

// The codings of every transfer-encoding field, in order, as one list: empty list elements
// count for nothing, anything else for one coding.
bool transfer_coding_refused(const Fields& headers) {
  bool present = false;
  size_t codings = 0;
  bool chunked = false;
  for (const auto& f : headers.list()) {
    if (!vel::ascii_iequals(f.name, "transfer-encoding")) continue;
    present = true;
    std::string_view rest(f.value);
    for (;;) {
      const size_t comma = rest.find(',');
      std::string_view coding = rest.substr(0, comma);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
      if (!coding.empty()) {
        ++codings;
        chunked = vel::ascii_iequals(coding, "chunked");
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return present && !(codings == 1 && chunked);
}

// ---------------------------------------------------------------------------------------------
// Accepting

namespace {

bool is_one_connection_error(const beast::error_code& ec) {
  return ec == net::error::connection_aborted || ec == net::error::connection_reset ||
         ec == net::error::connection_refused;
}

class Acceptor : public std::enable_shared_from_this<Acceptor> {
 public:
  Acceptor(tcp::acceptor acceptor, std::shared_ptr<Shared> shared)
      : acceptor_(std::move(acceptor)), shared_(std::move(shared)), retry_(acceptor_.get_executor()) {}

  void accept() {
    // Each connection lives on one context of the ring (no strand needed there): a socket's
    // reads, sends and timers then never hop between threads.
    acceptor_.async_accept(runtime::next_context(),
                           [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
                             if (!ec) {
                               beast::error_code ignored;
                               socket.set_option(tcp::no_delay(true), ignored);
                               std::make_shared<Connection<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)), self->shared_)
                                   ->start();
                               self->accept();
                             } else if (is_one_connection_error(ec)) {
                               self->accept();
                             } else {
                               self->retry_.expires_after(std::chrono::seconds(1));
                               self->retry_.async_wait([self](beast::error_code) { self->accept(); });
                             }
                           });
  }

 private:
  tcp::acceptor acceptor_;
  std::shared_ptr<Shared> shared_;
  net::steady_timer retry_;
};

}  // namespace

void connection_bounds(ServeOptions& options, size_t descriptor_limit) {
  const size_t reserve = std::max<size_t>(64, descriptor_limit / 4);
  options.max_connections = descriptor_limit > reserve ? descriptor_limit - reserve : 1;
  options.max_extra_connections = std::max<size_t>(1, reserve / 2);
}

vel::Status serve(Listener listener, std::shared_ptr<const Router> router, ServeOptions options) {
  if (options.max_connections == 0) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      connection_bounds(options, static_cast<size_t>(limit.rlim_cur));
    }
  }
  const int fd = listener.release();
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int err = errno;
    ::close(fd);
    return vel::fail_errno(err);
  }
  tcp::acceptor acceptor(runtime::next_context());
  beast::error_code ec;
  acceptor.assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return vel::fail(ec.message());
  }
  std::make_shared<Acceptor>(std::move(acceptor), std::make_shared<Shared>(std::move(router), options))->accept();
  return vel::ok();
}

}  // namespace http
