#include "oauth-loopback/listener.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/common/error.h"
#include "tests/oauth/peers.h"

namespace {

using Clock = std::chrono::steady_clock;
using oauth_test::connect_and_send;
using oauth_test::connect_to;
using oauth_test::ends;
using oauth_test::exchange_in_pieces;
using oauth_test::exchange_with;
using oauth_test::Inbox;
using oauth_test::read_to_close;
using oauth_test::send_text;
using oauth_test::Sending;
using oauth_test::still_open;

std::string page_for(std::string_view host, uint16_t port) {
  return fmt::format(
      "<html><head><script>fetch(\"http://{}:{}/cb\",{{headers:{{\"Full-Url\":window.location.href}}}})</script>"
      "</head><body>Please return to the app.</body></html>",
      host, port);
}

// The text with every "PORT" in it replaced by the port.
std::string with_port(std::string text, uint16_t port) {
  for (size_t at; (at = text.find("PORT")) != std::string::npos;) text.replace(at, 4, std::to_string(port));
  return text;
}

std::string answer_for(const std::string& page) {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", page.size(), page);
}

// A running listener of the default configuration, and what it delivers.
class Listening : public testing::Test {
 protected:
  Inbox inbox;
  const oauth::Listener listener = oauth::start_with_config({}, inbox.callback()).value();
  const uint16_t port = listener.port();
};

TEST(Listener, AnswersTheCallbackPageThenDeliversTheFullUrlOnce) {
  Inbox inbox;
  const auto listener = oauth::start_with_config({}, inbox.callback()).value();
  const uint16_t port = listener.port();
  EXPECT_NE(port, 0);

  EXPECT_EQ(exchange_with(port, "GET /cb?code=1 HTTP/1.1\r\n\r\n"), answer_for(page_for("127.0.0.1", port)));
  EXPECT_EQ(exchange_with(port, fmt::format("HEAD /favicon.ico HTTP/1.0\r\nHost: localhost:{}\r\n\r\n", port)),
            answer_for(page_for("localhost", port)));
  EXPECT_EQ(exchange_with(port, "GET / HTTP/1.1\r\nHost: LOCALHOST\r\nfull-url: http://a/\r\n\r\n"),
            answer_for(page_for("127.0.0.1", port)));
  EXPECT_EQ(exchange_with(port, "GET /exit?now HTTP/1.1\r\n\r\n"), answer_for(page_for("127.0.0.1", port)));
  EXPECT_TRUE(inbox.get().empty());

  // The callback itself gets no answer at all.
  EXPECT_EQ(exchange_with(port, "POST /cb HTTP/1.1\r\nFull-Url: HTTPS://app/#code=\xC3\xA9\r\n\r\n"), "");
  EXPECT_TRUE(ends(port));
  EXPECT_EQ(inbox.get(), std::vector<std::string>{"HTTPS://app/#code=\xC3\xA9"});
}

TEST(Listener, StopsWithoutAnEvent) {
  const std::string stops[] = {
      std::string("\x01\x03\x03\x07", 4),
      std::string("\x01\x03\x03\x07 and more", 13),
      "GET /exit HTTP/1.1\r\nFull-Url: http://a/\r\n\r\n",
      "GET / HTTP/1.1\r\nFull-Url:\r\n\r\n",  // an empty callback counts as a stop
  };
  for (const auto& stop : stops) {
    Inbox inbox;
    const auto listener = oauth::start_with_config({}, inbox.callback()).value();
    const uint16_t port = listener.port();
    EXPECT_EQ(exchange_with(port, stop), "");
    EXPECT_TRUE(ends(port));
    EXPECT_TRUE(inbox.get().empty());
  }
}

TEST_F(Listening, IgnoresWhatIsNotARequestHeadAndKeepsWaiting) {
  std::string many = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 33; ++i) many += fmt::format("X-{}: v\r\n", i);
  // Each is closed without an answer as soon as its bytes show that it is no head, or once its
  // peer has finished sending before the head (or the stop signal) was whole.
  const std::pair<std::string, Sending> ignored[] = {
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", Sending::kept_open},
      {std::string("\x16\x03\x01\x02\x00", 5), Sending::kept_open},  // a TLS hello
      {"GET / HTTP/1.1\r\nHost: a\r\nBad Name: x", Sending::kept_open},
      {many + "\r\n", Sending::kept_open},
      {std::string("\x01\x03", 2), Sending::ended},
      {"GET / HTTP/1.1\r\nHost: a", Sending::ended},
  };
  for (const auto& [bytes, then] : ignored) {
    const auto opened = Clock::now();
    EXPECT_EQ(exchange_with(port, bytes, then), "") << bytes;
    EXPECT_LT(Clock::now() - opened, oauth::connection_time_limit) << bytes;
  }
  EXPECT_EQ(exchange_with(port, "GET / HTTP/1.1\r\n\r\n"), answer_for(page_for("127.0.0.1", port)));
  ASSERT_TRUE(oauth::cancel(port));
  EXPECT_TRUE(ends(port));
  EXPECT_TRUE(inbox.get().empty());
}

TEST(Listener, ReadsAHeadThatComesInPieces) {
  enum Outcome { callback, page, stop };
  const struct {
    const char* where;
    std::vector<std::string> pieces;
    Outcome outcome;
  } cases[] = {
      {"in the request line", {"GET /c", "b HTTP/1.1\r\nFull-Url: http://app/?code=1\r\n\r\n"}, callback},
      {"in the Full-Url line",
       {"GET /cb HTTP/1.1\r\nFull-U", "rl: http://app/?co", "de=1\r\n\r\n"},
       callback},
      {"before the blank line", {"GET /cb HTTP/1.1\r\nFull-Url: http://app/?code=1\r\n", "\r\n"}, callback},
      {"in the blank line", {"GET /cb HTTP/1.1\r\nFull-Url: http://app/?code=1\r\n\r", "\n"}, callback},
      {"in the Host line", {"GET / HTTP/1.1\r\nHost: local", "host:PORT\r\n\r\n"}, page},
      {"after the stop signal's first byte", {"\x01", "\x03\x03\x07"}, stop},
      {"before the stop signal's last byte", {"\x01\x03\x03", "\x07 and more"}, stop},
  };
  for (const auto& c : cases) {
    Inbox inbox;
    const auto listener = oauth::start_with_config({}, inbox.callback()).value();
    const uint16_t port = listener.port();
    std::vector<std::string> pieces = c.pieces;
    for (auto& piece : pieces) piece = with_port(piece, port);
    const std::string answer = exchange_in_pieces(port, pieces);
    if (c.outcome == page) {
      EXPECT_EQ(answer, answer_for(page_for("localhost", port))) << c.where;
      ASSERT_TRUE(oauth::cancel(port));
    } else {
      EXPECT_EQ(answer, "") << c.where;
    }
    EXPECT_TRUE(ends(port)) << c.where;
    EXPECT_EQ(inbox.get(), c.outcome == callback ? std::vector<std::string>{"http://app/?code=1"}
                                                 : std::vector<std::string>{})
        << c.where;
  }
}

TEST_F(Listening, DeliversALongCallbackUrlWhole) {
  const std::string host = fmt::format("localhost:{}", port);
  const std::string query = "?code=" + std::string(6000, 'c') + "&state=" + std::string(64, 's');
  const std::string url = "http://" + host + "/" + query;
  const std::string browser =
      "Connection: keep-alive\r\n"
      "sec-ch-ua: \"Chromium\";v=\"120\", \"Not?A_Brand\";v=\"8\"\r\n"
      "sec-ch-ua-mobile: ?0\r\n"
      "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 "
      "Safari/537.36\r\n"
      "sec-ch-ua-platform: \"Linux\"\r\n"
      "Accept: */*\r\n"
      "Accept-Encoding: gzip, deflate, br\r\n"
      "Accept-Language: en-GB,en;q=0.9\r\n";
  // The provider sends the browser back with the address as the target...
  EXPECT_EQ(exchange_with(port, "GET /" + query + " HTTP/1.1\r\nHost: " + host + "\r\n" + browser +
                                    "Sec-Fetch-Mode: navigate\r\nReferer: https://provider.example/\r\n\r\n"),
            answer_for(page_for("localhost", port)));
  // ...and the page's script sends it as Full-Url, the browser again as the referrer.
  EXPECT_EQ(exchange_with(port, "GET /cb HTTP/1.1\r\nHost: " + host + "\r\n" + browser + "Full-Url: " + url +
                                    "\r\nOrigin: http://" + host +
                                    "\r\nSec-Fetch-Mode: cors\r\nReferer: " + url + "\r\n\r\n"),
            "");
  EXPECT_TRUE(ends(port));
  EXPECT_EQ(inbox.get(), std::vector<std::string>{url});
}

TEST_F(Listening, ReadsAHeadUpToTheLimitAndRefusesALongerOne) {
  // A callback head of `size` bytes, and its URL.
  const auto callback_of_size = [](size_t size) {
    const std::string start = "GET /cb HTTP/1.1\r\nFull-Url: http://app/?code=", end = "\r\n\r\n";
    const std::string head = start + std::string(size - start.size() - end.size(), 'c') + end;
    return std::pair(head, head.substr(28, head.size() - 28 - end.size()));
  };

  const auto opened = Clock::now();
  EXPECT_EQ(exchange_with(port, callback_of_size(oauth::head_limit + 1).first), "");
  // Refused at the limit, not left to its time.
  EXPECT_LT(Clock::now() - opened, oauth::connection_time_limit);
  EXPECT_TRUE(inbox.get().empty());

  const auto [head, url] = callback_of_size(oauth::head_limit);
  ASSERT_TRUE(url.starts_with("http://app/?code=ccc"));
  EXPECT_EQ(exchange_with(port, head), "");
  EXPECT_TRUE(ends(port));
  EXPECT_EQ(inbox.get(), std::vector<std::string>{url});
}

TEST_F(Listening, QuietConnectionsDoNotHoldUpOthers) {
  const auto opened = Clock::now();
  // A browser's speculative connection, a head that went quiet halfway, the stop signal's start.
  std::vector<vel::Fd> quiet;
  for (std::string_view bytes : {"", "GET /cb HTTP/1.1\r\nFull-Url: http://other/", "\x01\x03"}) {
    quiet.push_back(connect_and_send(port, bytes));
  }
  EXPECT_EQ(exchange_with(port, "GET / HTTP/1.1\r\n\r\n"), answer_for(page_for("127.0.0.1", port)));
  EXPECT_EQ(exchange_with(port, "GET /cb HTTP/1.1\r\nFull-Url: http://app/?code=1\r\n\r\n"), "");
  EXPECT_TRUE(ends(port));
  EXPECT_LT(Clock::now() - opened, oauth::connection_time_limit);
  EXPECT_EQ(inbox.get(), std::vector<std::string>{"http://app/?code=1"});
  for (const auto& fd : quiet) EXPECT_EQ(read_to_close(fd.get()), "");
}

TEST(Listener, AnswersAPeerThatReadsSlowlyWithoutHoldingUpOthers) {
  // More than two loopback sockets hold between them (with Debian's default limits, some 4 MB).
  const std::string response(8 << 20, 'p');
  Inbox inbox;
  const auto listener = oauth::start_with_config({std::nullopt, response}, inbox.callback()).value();
  const uint16_t port = listener.port();
  const std::string answer = answer_for(oauth::compose_page(response, "127.0.0.1", port));

  const vel::Fd slow = connect_and_send(port, "GET / HTTP/1.1\r\n\r\n");
  pollfd answering{slow.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&answering, 1, 60'000), 1);  // its answer has begun, and cannot be sent whole yet
  // Compared whole, but reported by size: a failure would print megabytes.
  const std::string fast_answer = exchange_with(port, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(fast_answer == answer) << fast_answer.size() << " of " << answer.size() << " bytes";
  const std::string slow_answer = read_to_close(slow.get());
  EXPECT_TRUE(slow_answer == answer) << slow_answer.size() << " of " << answer.size() << " bytes";
  ASSERT_TRUE(oauth::cancel(port));
  EXPECT_TRUE(ends(port));
}

TEST(Listener, EndsAtOnceWhileAConnectionWaits) {
  const std::function<void(std::optional<oauth::Listener>&)> enders[] = {
      [](std::optional<oauth::Listener>& l) { ASSERT_TRUE(oauth::cancel(l->port())); },
      [](std::optional<oauth::Listener>& l) { l->request_stop(); },
      [](std::optional<oauth::Listener>& l) { l.reset(); },
  };
  for (size_t i = 0; i < std::size(enders); ++i) {
    Inbox inbox;
    std::optional<oauth::Listener> listener(oauth::start_with_config({}, inbox.callback()).value());
    const uint16_t port = listener->port();
    const auto opened = Clock::now();
    const vel::Fd waiting = connect_and_send(port, "GET /cb HTTP/1.1\r\nFull-Url: http://app/?co");
    enders[i](listener);
    EXPECT_TRUE(ends(port)) << i;
    EXPECT_LT(Clock::now() - opened, oauth::connection_time_limit) << i;
    EXPECT_EQ(read_to_close(waiting.get()), "") << i;
    EXPECT_TRUE(inbox.get().empty()) << i;
  }
}

TEST_F(Listening, ConnectionsPastTheLimitCloseTheOldest) {
  const auto opened = Clock::now();
  std::vector<vel::Fd> held;
  for (size_t i = 0; i < oauth::connection_limit; ++i) {
    held.push_back(connect_and_send(port, "GET /cb HTTP/1.1\r\n"));
  }
  const vel::Fd newest = connect_and_send(port, "");
  EXPECT_EQ(read_to_close(held[0].get()), "");
  EXPECT_LT(Clock::now() - opened, oauth::connection_time_limit);  // closed for the newest, not for its time
  for (size_t i = 1; i < held.size(); ++i) EXPECT_TRUE(still_open(held[i].get())) << i;
  EXPECT_TRUE(still_open(newest.get()));

  // A held head that is finished at last is the callback.
  send_text(held[1].get(), "Full-Url: http://app/?code=1\r\n\r\n");
  EXPECT_EQ(read_to_close(held[1].get()), "");
  EXPECT_TRUE(ends(port));
  EXPECT_EQ(inbox.get(), std::vector<std::string>{"http://app/?code=1"});
}

TEST_F(Listening, ClosesAnIncompleteHeadAtItsTimeLimit) {
  const auto opened = Clock::now();
  const vel::Fd silent = connect_and_send(port, "");
  const vel::Fd half = connect_and_send(port, "GET /cb HTTP/1.1\r\nFull-Url: http://app/?co");
  EXPECT_EQ(read_to_close(silent.get()), "");
  EXPECT_EQ(read_to_close(half.get()), "");
  EXPECT_GE(Clock::now() - opened, oauth::connection_time_limit);
  EXPECT_EQ(exchange_with(port, "GET / HTTP/1.1\r\n\r\n"), answer_for(page_for("127.0.0.1", port)));
  ASSERT_TRUE(oauth::cancel(port));
  EXPECT_TRUE(ends(port));
  EXPECT_TRUE(inbox.get().empty());
}

TEST(Listener, TakesOnlyHeadsAddressedToItself) {
  const std::string callback = "GET /cb HTTP/1.1\r\nHost: localhost:PORT\r\nFull-Url: http://localhost:PORT/?code=1\r\n\r\n";
  // Each as a page of another site whose name resolves to 127.0.0.1 would send it (the browser
  // writes that site's name in Host), or as a client that means another port: closed without an
  // answer, like a head that does not parse, and the real callback after it is delivered.
  const std::string forged = "Full-Url: http://127.0.0.1:PORT/cb?code=FORGED&state=guess\r\n\r\n";
  const std::string refused[] = {
      "GET /cb HTTP/1.1\r\nHost: rebind.attacker.example:PORT\r\nOrigin: http://rebind.attacker.example:PORT\r\n" +
          forged,
      "GET /cb HTTP/1.1\r\nHost: localhost.attacker.example:PORT\r\n" + forged,
      "GET /cb HTTP/1.1\r\nHost: localhost:PORT\r\nHost: rebind.attacker.example:PORT\r\n" + forged,
      "GET /cb HTTP/1.1\r\nhost: rebind.attacker.example:PORT\r\n" + forged,
      "GET /exit HTTP/1.1\r\nHost: rebind.attacker.example:PORT\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: localhost:1PORT\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: [::1]:PORT\r\n\r\n",
  };
  for (const auto& head : refused) {
    Inbox inbox;
    const auto listener = oauth::start_with_config({}, inbox.callback()).value();
    const uint16_t port = listener.port();
    EXPECT_EQ(exchange_with(port, with_port(head, port)), "") << head;
    EXPECT_EQ(exchange_with(port, with_port(callback, port)), "") << head;
    EXPECT_TRUE(ends(port)) << head;
    EXPECT_EQ(inbox.get(), std::vector<std::string>{with_port("http://localhost:PORT/?code=1", port)}) << head;
  }

  // The names of the listener itself, in any case, with its port or none; and no Host at all.
  for (const std::string host : {"Host: localhost:PORT\r\n", "Host: LOCALHOST:PORT\r\n", "HOST: 127.0.0.1:PORT\r\n",
                                 "Host: Localhost\r\n", ""}) {
    Inbox inbox;
    const auto listener = oauth::start_with_config({}, inbox.callback()).value();
    const uint16_t port = listener.port();
    EXPECT_EQ(exchange_with(port, with_port("GET /cb HTTP/1.1\r\n" + host + "Full-Url: http://app/?code=1\r\n\r\n", port)),
              "")
        << host;
    EXPECT_TRUE(ends(port)) << host;
    EXPECT_EQ(inbox.get(), std::vector<std::string>{"http://app/?code=1"}) << host;
  }
}

// Whether this machine has an IPv6 loopback address to listen on.
bool has_ipv6_loopback() {
  const vel::Fd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  return fd && ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// Sends `request` to [::1] at `port` and reads until the listener closes the connection.
std::string exchange_over_ipv6(uint16_t port, std::string_view request) {
  const vel::Fd fd(connect_to(port, /*ipv6=*/true));
  if (!fd) return "<no connection>";
  send_text(fd.get(), request);
  return read_to_close(fd.get());
}

TEST(Listener, ServesTheIpv6LoopbackAtTheSamePort) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback";
  Inbox inbox;
  const auto listener = oauth::start_with_config({}, inbox.callback()).value();
  const uint16_t port = listener.port();
  EXPECT_EQ(exchange_over_ipv6(port, with_port("GET / HTTP/1.1\r\nHost: localhost:PORT\r\n\r\n", port)),
            answer_for(page_for("localhost", port)));
  EXPECT_EQ(exchange_over_ipv6(port, with_port("GET /cb HTTP/1.1\r\nHost: localhost:PORT\r\nFull-Url: http://app/\r\n\r\n", port)),
            "");
  EXPECT_TRUE(ends(port));
  EXPECT_LT(connect_to(port, /*ipv6=*/true), 0);
  EXPECT_EQ(inbox.get(), std::vector<std::string>{"http://app/"});
}

TEST(Listener, NeverTakesAPortWhoseIpv6LoopbackIsTaken) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback";
  // Another user's socket on [::1] alone, at a port whose 127.0.0.1 is free.
  const vel::Fd squatter(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  ASSERT_EQ(::setsockopt(squatter.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on), 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(squatter.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(squatter.get(), 1), 0);
  ASSERT_EQ(::getsockname(squatter.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const uint16_t taken = ntohs(address.sin6_port);

  Inbox inbox;
  auto refused = oauth::start_with_config({std::vector<uint16_t>{taken}, std::nullopt}, inbox.callback());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Address already in use (os error 98)");
  EXPECT_LT(connect_to(taken), 0);  // and nothing is left listening on 127.0.0.1 either

  auto next = oauth::start_with_config({std::vector<uint16_t>{taken, 0}, std::nullopt}, inbox.callback());
  ASSERT_TRUE(next);
  EXPECT_NE(next->port(), taken);
  EXPECT_EQ(exchange_over_ipv6(next->port(), "GET / HTTP/1.1\r\n\r\n"), answer_for(page_for("127.0.0.1", next->port())));
}

TEST(Listener, ListensOnIpv4AloneWhereTheMachineHasNoIpv6Loopback) {
  // A network of this thread's own (which needs the right to make one), whose loopback has no
  // IPv6 address; the listener's thread is born into it.
  std::string skipped;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) return void(skipped = "no network namespace: " + vel::os_error_text(errno));
    std::ofstream("/proc/sys/net/ipv6/conf/lo/disable_ipv6") << "1";
    const vel::Fd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    lo.ifr_flags = IFF_UP;
    ASSERT_EQ(::ioctl(control.get(), SIOCSIFFLAGS, &lo), 0) << vel::os_error_text(errno);
    if (has_ipv6_loopback()) return void(skipped = "the loopback kept its IPv6 address");

    Inbox inbox;
    const auto listener = oauth::start_with_config({}, inbox.callback());
    ASSERT_TRUE(listener) << listener.error().message;
    const uint16_t port = listener->port();
    EXPECT_EQ(exchange_with(port, "GET /cb HTTP/1.1\r\nFull-Url: http://app/\r\n\r\n"), "");
    EXPECT_TRUE(ends(port));
    EXPECT_EQ(inbox.get(), std::vector<std::string>{"http://app/"});
  }).join();
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(Listener, CancelSendsTheStopSignalAfterASignalInterruptsItsConnect) {
  // A listener whose queue is full (a backlog of 0 takes one connection) holds a new
  // connection's connect until there is room.
  const vel::Fd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(server.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(server.get(), 0), 0);
  ASSERT_EQ(::getsockname(server.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const uint16_t port = ntohs(address.sin_port);
  const vel::Fd filler(connect_to(port));
  pollfd queued{server.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&queued, 1, 60'000), 1);

  // A handler without SA_RESTART, as a program's timer signal may have.
  struct sigaction interrupt {}, before{};
  interrupt.sa_handler = [](int) {};
  sigemptyset(&interrupt.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &interrupt, &before), 0);
  vel::Status sent = vel::ok();
  std::thread canceller([&] { sent = oauth::cancel(port); });
  // Its SYN is out and unanswered: the connect waits, and the signal interrupts it.
  const auto syn_sent = [&] {
    for (const auto& row : oauth_test::tcp_rows()) {
      if (row.state == 2 && row.remote == oauth_test::loopback_address(port)) return true;
    }
    return false;
  };
  EXPECT_TRUE(oauth_test::within_a_minute(syn_sent)) << "the connect was never held";
  ::pthread_kill(canceller.native_handle(), SIGUSR1);

  // Room in the queue: the SYN sent again is taken, and the stop signal follows.
  const vel::Fd first(::accept(server.get(), nullptr, nullptr));
  canceller.join();
  ::sigaction(SIGUSR1, &before, nullptr);
  ASSERT_TRUE(sent) << sent.error().message;
  ASSERT_EQ(::poll(&queued, 1, 60'000), 1);
  const vel::Fd second(::accept(server.get(), nullptr, nullptr));
  const timeval limit{60, 0};
  ::setsockopt(second.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  EXPECT_EQ(read_to_close(second.get()), oauth::stop_signal);
}

TEST(Listener, TriesTheListedPortsInOrder) {
  Inbox inbox;
  const auto first = oauth::start_with_config({}, inbox.callback()).value();
  const auto second = oauth::start_with_config({}, inbox.callback()).value();
  const uint16_t taken = first.port(), also_taken = second.port();

  auto free = oauth::start_with_config({std::vector<uint16_t>{taken, 0}, std::nullopt}, inbox.callback());
  ASSERT_TRUE(free);
  const uint16_t free_port = free->port();
  EXPECT_NE(free_port, taken);
  EXPECT_NE(free_port, 0);

  auto refused = oauth::start_with_config({std::vector<uint16_t>{taken, also_taken}, std::nullopt}, inbox.callback());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Address already in use (os error 98)");

  auto empty = oauth::start_with_config({std::vector<uint16_t>{}, std::nullopt}, inbox.callback());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "could not resolve to any addresses");

  for (uint16_t port : {taken, also_taken, free_port}) {
    ASSERT_TRUE(oauth::cancel(port));
    EXPECT_TRUE(ends(port));
  }
  auto late = oauth::cancel(taken);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "Connection refused (os error 111)");
}

TEST(Listener, ComposesTheConfiguredResponse) {
  const std::string s =
      "<script>fetch(\"http://localhost:7/cb\",{headers:{\"Full-Url\":window.location.href}})</script>";
  const std::pair<std::string, std::string> cases[] = {
      {"<html><head></head><head></head></html>", "<html><head>" + s + "</head><head>" + s + "</head></html>"},
      {"<body>done</body><body>", "<head>" + s + "</head><body>done</body><head>" + s + "</head><body>"},
      {"<HEAD><body>x", "<HEAD><head>" + s + "</head><body>x"},
      {"<head lang=en>plain", "<head>" + s + "</head><head lang=en>plain"},
      {"", "<head>" + s + "</head>"},
  };
  for (const auto& [response, page] : cases) EXPECT_EQ(oauth::compose_page(response, "localhost", 7), page);

  // Content-Length counts bytes.
  Inbox inbox;
  const auto listener = oauth::start_with_config({std::nullopt, "\xC3\xA9"}, inbox.callback()).value();
  const uint16_t port = listener.port();
  const std::string answer = exchange_with(port, "GET / HTTP/1.1\r\n\r\n");
  const std::string page = oauth::compose_page("\xC3\xA9", "127.0.0.1", port);
  EXPECT_EQ(answer, answer_for(page));
  ASSERT_TRUE(oauth::cancel(port));
}

}  // namespace
