// Failure paths of the HTTP connection and the WebSocket end, over Beast's in-memory stream with
// a failure counter: the stream fails its n-th operation, for every n until an exchange runs
// through without meeting a failure. Whatever step fails, the connection must end (no
// operation left waiting), let go of everything it holds and never crash. With the connection at
// hand, the request target's path is checked here too, as the router is given it.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/fail_count.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http/connection.h"

namespace http {

using TestStream = beast::test::stream;

template <>
struct StreamOps<TestStream> {
  // The in-memory stream has no clock; the tests close it instead of waiting for one.
  static void expire_after(TestStream&, std::chrono::steady_clock::duration) {}
  static void expire_never(TestStream&) {}
  static void shutdown_send(TestStream& s) { s.close(); }
  static void close(TestStream& s) { s.close(); }
};

}  // namespace http

namespace {

using namespace std::chrono_literals;

// How many handlers of the test router have run, in this thread.
int handlers_run = 0;

// Echoes each message of a socket back; "bye" closes it.
void echo(http::WebSocket socket) {
  socket.read([socket](http::WebSocket::Incoming in) {
    if (in.kind == http::WebSocket::Kind::Close) return;
    const bool last = std::string_view(in.data) == "bye";
    socket.send(last ? http::WebSocket::Kind::Close : in.kind, last ? std::string() : in.data, [socket, last](bool ok) {
      if (ok && !last) echo(socket);
    });
  });
}

std::shared_ptr<const http::Router> test_router() {
  http::Router router;
  http::Endpoint post;
  post.body_limit = 1024;
  post.handle = [](http::Request& req) {
    ++handlers_run;
    return http::text(200, "got " + req.body);
  };
  router.route("POST", "/echo", std::move(post));
  http::Endpoint ws;
  ws.handle = [](http::Request&) {
    ++handlers_run;
    http::Response r = http::empty(101);
    r.on_upgrade = echo;
    return r;
  };
  router.route("GET", "/ws", std::move(ws));
  return std::make_shared<const http::Router>(std::move(router));
}

// A client frame: masked (with a zero key, so the payload reads as it is), FIN set.
std::string client_frame(unsigned char opcode, const std::string& payload) {
  std::string f;
  f += static_cast<char>(0x80 | opcode);
  f += static_cast<char>(0x80 | payload.size());
  f += std::string(4, '\0');
  return f + payload;
}

struct Outcome {
  std::string received;  // what the client got
};

// Runs one connection over a stream that fails its n-th operation.
Outcome run_with_failure_at(size_t n, const std::string& sent) {
  boost::asio::io_context ioc;
  boost::beast::test::fail_count fc(n);
  http::TestStream server(ioc, fc);
  http::TestStream client(ioc);
  server.connect(client);
  // Small reads and writes, so that a request and its answer take many steps each.
  server.read_size(16);
  server.write_size(16);
  server.append(sent);
  server.close_remote();  // after what was sent, the peer is done

  http::ServeOptions options;
  options.request_time_limit = 100ms;
  options.socket_idle_limit = 100ms;
  auto shared = std::make_shared<http::Shared>(test_router(), options);
  std::weak_ptr<http::Connection<http::TestStream>> alive;
  {
    auto conn = std::make_shared<http::Connection<http::TestStream>>(std::move(server), shared);
    alive = conn;
    conn->start();
  }
  ioc.run_for(60s);
  EXPECT_TRUE(ioc.stopped()) << "an operation still waits after failure " << n;
  EXPECT_TRUE(alive.expired()) << "the connection outlived failure " << n;
  EXPECT_EQ(shared->unadmitted_count(), 0u) << "still listed after failure " << n;
  Outcome out;
  out.received = client.str();
  return out;
}

// Fails each step in turn until the whole exchange gets through: the client then has the whole
// answer.
void fail_each_step(const std::string& sent, const std::string& answer) {
  size_t n = 0;
  for (; n < 200; ++n) {
    if (run_with_failure_at(n, sent).received.find(answer) != std::string::npos) break;
  }
  EXPECT_LT(n, 200u) << "never got through";
  EXPECT_GE(n, 8u) << "too few steps to have failed each";
}

TEST(ServerFailures, EachStepOfARequestWithABody) {
  fail_each_step("POST /echo HTTP/1.1\r\nhost: x\r\ncontent-length: 5\r\n\r\nhello", "got hello");
}

TEST(ServerFailures, EachStepOfARequestWithAContinueAndAChunkedBody) {
  fail_each_step(
      "POST /echo HTTP/1.1\r\nhost: x\r\nexpect: 100-continue\r\ntransfer-encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
      "got abcde");
}

TEST(ServerFailures, EachStepOfARefusalWithAnUnreadBody) {
  // The answer goes out before a body that is not read; the connection then drains and ends.
  fail_each_step("POST /nowhere HTTP/1.1\r\nhost: x\r\ncontent-length: 5\r\n\r\nhello", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST(ServerFailures, EachStepOfAWebSocketSession) {
  const std::string head =
      "GET /ws HTTP/1.1\r\nhost: x\r\nconnection: upgrade\r\nupgrade: websocket\r\n"
      "sec-websocket-version: 13\r\nsec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  // The echo of "hi", then the server's close frame (no status) after "bye".
  fail_each_step(head + client_frame(0x1, "hi") + client_frame(0x1, "bye") + client_frame(0x8, ""),
                 std::string("\x81\x02hi\x88\x00", 6));
}

TEST(RequestTargets, ThePathEndsAtTheQueryOrFragmentAndTheAuthorityAtAnyOfThemAndOtherFormsHaveNone) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/session", "/session"},
      {"/session?next=/ws", "/session"},
      {"/session#/ws", "/session"},
      {"/?next=http://localhost/session", "/"},
      {"http://localhost:51050", "/"},
      {"http://localhost:51050/", "/"},
      {"http://localhost:51050?next=/session", "/"},
      {"http://localhost:51050#/session", "/"},
      {"http://localhost:51050/ws/session/a?next=/x#/y", "/ws/session/a"},
      {"http://user@[::1]:51050/session", "/session"},
      {"HTTP://LOCALHOST:51050/session", "/session"},
      {"Svn+SSH.2://host?/session", "/"},
      // Neither origin-form nor absolute-form: no path, however much of one the text holds.
      {"session", ""},
      {"session?x=/session", ""},
      {"*", ""},
      {"localhost:51050", ""},
      {"localhost:51050/session", ""},
      {"?next=/session", ""},
      {"#/session", ""},
      {"http:/session", ""},
      {"1http://localhost/session", ""},
  };
  for (const auto& [target, path] : cases) EXPECT_EQ(http::path_of(target), path) << target;
}

TEST(RequestTargets, AnAbsoluteFormTargetRoutesAsItsPath) {
  const std::string rest = " HTTP/1.1\r\nhost: x\r\ncontent-length: 5\r\n\r\nhello";
  constexpr size_t no_failure = 1000;
  EXPECT_NE(
      run_with_failure_at(no_failure, "POST HTTP://X:1/echo?next=/ws" + rest).received.find("got hello"),
      std::string::npos);
  EXPECT_EQ(run_with_failure_at(no_failure, "POST http://x:1?next=/echo" + rest).received,
            "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST(RequestTargets, ATargetInNeitherFormIsRefusedBeforeAnyHandler) {
  constexpr size_t no_failure = 1000;
  const std::string upgrade =
      "connection: upgrade\r\nupgrade: websocket\r\nsec-websocket-version: 13\r\n"
      "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::pair<std::string_view, std::string> cases[] = {
      {"POST echo", ""},        {"POST echo?x=/echo", ""}, {"GET *", ""},
      {"OPTIONS *", ""},        {"GET localhost:1", ""},   {"CONNECT localhost:1", ""},
      {"POST ?next=/echo", ""}, {"GET ws", upgrade},
  };
  for (const auto& [line, fields] : cases) {
    handlers_run = 0;
    EXPECT_EQ(
        run_with_failure_at(no_failure, std::string(line) + " HTTP/1.1\r\nhost: x\r\n" + fields + "\r\n")
            .received,
        "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
        << line;
    EXPECT_EQ(handlers_run, 0) << line;
  }
  // The head was read whole, so the connection goes on with the next request.
  EXPECT_EQ(
      run_with_failure_at(
          no_failure,
          "GET * HTTP/1.1\r\nhost: x\r\n\r\nPOST /echo HTTP/1.1\r\nhost: x\r\ncontent-length: 2\r\n\r\nhi")
          .received,
      "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"
      "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\nContent-Length: 6\r\n\r\ngot hi");
}

}  // namespace
