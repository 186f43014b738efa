#include "oauth-loopback/listener.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/oauth/peers.h"

namespace {

using oauth_test::connect_to;
using oauth_test::ends;
using oauth_test::exchange_with;
using oauth_test::Inbox;

std::string page_for(std::string_view host, uint16_t port) {
  return fmt::format(
      "<html><head><script>fetch(\"http://{}:{}/cb\",{{headers:{{\"Full-Url\":window.location.href}}}})</script>"
      "</head><body>Please return to the app.</body></html>",
      host, port);
}

std::string answer_for(const std::string& page) {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", page.size(), page);
}

TEST(Listener, AnswersTheCallbackPageThenDeliversTheFullUrlOnce) {
  Inbox inbox;
  const auto listener = oauth::start_with_config({}, inbox.callback()).value();
  const uint16_t port = listener.port();
  EXPECT_NE(port, 0);

  EXPECT_EQ(exchange_with(port, "GET /cb?code=1 HTTP/1.1\r\n\r\n"), answer_for(page_for("127.0.0.1", port)));
  EXPECT_EQ(exchange_with(port, "HEAD /favicon.ico HTTP/1.0\r\nHost: localhost:9\r\n\r\n"),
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

TEST(Listener, IgnoresWhatIsNotARequestHeadAndKeepsWaiting) {
  Inbox inbox;
  const auto listener = oauth::start_with_config({}, inbox.callback()).value();
  const uint16_t port = listener.port();
  std::string many = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 33; ++i) many += fmt::format("X-{}: v\r\n", i);
  const std::string ignored[] = {std::string("\x01\x03", 2), "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
                                 "GET / HTTP/1.1\r\nHost: a", many + "\r\n"};
  for (const auto& bytes : ignored) EXPECT_EQ(exchange_with(port, bytes), "") << bytes;
  EXPECT_EQ(exchange_with(port, "GET / HTTP/1.1\r\n\r\n"), answer_for(page_for("127.0.0.1", port)));
  ASSERT_TRUE(oauth::cancel(port));
  EXPECT_TRUE(ends(port));
  EXPECT_TRUE(inbox.get().empty());
}

TEST(Listener, ListensOnIpv4LoopbackOnly) {
  Inbox inbox;
  const auto listener = oauth::start_with_config({}, inbox.callback()).value();
  const uint16_t port = listener.port();
  EXPECT_LT(connect_to(port, /*ipv6=*/true), 0);
  ASSERT_TRUE(oauth::cancel(port));
  EXPECT_TRUE(ends(port));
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
