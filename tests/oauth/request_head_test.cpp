#include "oauth-loopback/request_head.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Status = oauth::RequestHead::Status;

TEST(RequestHead, ParsesRequestLinesAndHeaders) {
  struct Case {
    std::string bytes;
    Status status;
    std::string target;  // "-" when absent
    size_t headers;
  };
  const std::string zeros(16, '\0');
  const Case cases[] = {
      {"GET /cb?x=1 HTTP/1.1\r\nHost: localhost:5\r\nFull-Url: http://a/\r\n\r\n", Status::complete, "/cb?x=1", 2},
      {"POST / HTTP/1.0\n\n", Status::complete, "/", 0},
      {"\r\nGET / HTTP/1.1\r\n\r\n", Status::complete, "/", 0},
      {"GET / HTTP/1.1\r\nHost: a\r\n", Status::partial, "/", 1},   // the buffer ended inside the head
      {"GET /cb HTT", Status::partial, "-", 0},
      {"GET / HTTP/1.1\r\nHost: a\r\n" + zeros, Status::error, "-", 0},  // unsent bytes read as zeros
      {"GET / HTTP/2.0\r\n\r\n", Status::error, "-", 0},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", Status::error, "-", 0},
      {"\x16\x03\x01\x02\x00", Status::error, "-", 0},                // a TLS hello
      {"GET  / HTTP/1.1\r\n\r\n", Status::error, "-", 0},
      {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", Status::error, "-", 0},
      {"\x01\x03", Status::error, "-", 0},
  };
  for (const auto& c : cases) {
    const auto head = oauth::parse_request_head(c.bytes, 32);
    EXPECT_EQ(head.status, c.status) << c.bytes;
    if (c.status == Status::error) continue;
    EXPECT_EQ(head.target ? std::string(*head.target) : "-", c.target) << c.bytes;
    EXPECT_EQ(head.headers.size(), c.headers) << c.bytes;
  }
}

TEST(RequestHead, HeaderValuesAreTrimmedAndNamesKeptAsSent) {
  const auto head = oauth::parse_request_head("GET / HTTP/1.1\r\nfull-url:  http://x/ \t\r\nHost:a\r\n\r\n", 32);
  ASSERT_EQ(head.status, Status::complete);
  ASSERT_EQ(head.headers.size(), 2u);
  EXPECT_EQ(head.headers[0].name, "full-url");
  EXPECT_EQ(head.headers[0].value, "http://x/");
  EXPECT_EQ(head.headers[1].value, "a");
}

TEST(RequestHead, AtMostThirtyTwoHeaderLines) {
  std::string head = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 32; ++i) head += "X-" + std::to_string(i) + ": v\r\n";
  EXPECT_EQ(oauth::parse_request_head(head + "\r\n", 32).status, Status::complete);
  EXPECT_EQ(oauth::parse_request_head(head + "X-33: v\r\n\r\n", 32).status, Status::error);
}

}  // namespace
