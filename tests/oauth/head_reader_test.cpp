#include "oauth-loopback/head_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using oauth::HeadReader;
using oauth::Verdict;

constexpr uint16_t reader_port = 8123;

// A browser's request for the callback page's script: Chromium's headers, in its order.
const std::string browser_callback =
    "GET /cb HTTP/1.1\r\n"
    "Host: localhost:8123\r\n"
    "Connection: keep-alive\r\n"
    "sec-ch-ua-platform: \"Linux\"\r\n"
    "Full-Url: http://localhost:8123/?code=4%2F0AX4XfWh&scope=email%20openid&state=xyz#frag\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36\r\n"
    "Accept: */*\r\n"
    "Origin: http://localhost:8123\r\n"
    "Sec-Fetch-Mode: cors\r\n"
    "Referer: http://localhost:8123/?code=4%2F0AX4XfWh&scope=email%20openid&state=xyz\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Accept-Language: en-GB,en;q=0.9\r\n"
    "\r\n";

// The provider's redirect with a long address, past one read of the listener (4096 bytes).
const std::string long_navigation = "GET /?code=" + std::string(4500, 'c') +
                                    " HTTP/1.1\r\nHost: 127.0.0.1:8123\r\nSec-Fetch-Mode: navigate\r\n\r\n";

const struct {
  const char* what;
  std::string bytes;
  Verdict verdict;
} cut_heads[] = {
    {"the stop signal, with bytes behind it", std::string("\x01\x03\x03\x07GET / HTTP/1.1\r\n\r\n", 22),
     {Verdict::stop, {}}},
    {"a browser's callback", browser_callback,
     {Verdict::deliver, "http://localhost:8123/?code=4%2F0AX4XfWh&scope=email%20openid&state=xyz#frag"}},
    {"a head past one read", long_navigation, {Verdict::answer, "127.0.0.1"}},
    {"a callback from another site's page",
     "GET /cb HTTP/1.1\r\nHost: rebind.attacker.example:8123\r\nFull-Url: http://127.0.0.1:8123/?code=x\r\n\r\n",
     {Verdict::refuse, {}}},
    {"a TLS hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), {Verdict::refuse, {}}},
};

TEST(HeadReader, TheVerdictIsTheSameWhereverTheHeadIsCut) {
  for (const auto& head : cut_heads) {
    EXPECT_EQ(HeadReader(reader_port).take(head.bytes), head.verdict) << head.what;

    // In two pieces, cut at every point.
    for (size_t cut = 0; cut <= head.bytes.size(); ++cut) {
      HeadReader reader(reader_port);
      const Verdict first = reader.take(std::string_view(head.bytes).substr(0, cut));
      const Verdict verdict = reader.take(std::string_view(head.bytes).substr(cut));
      EXPECT_EQ(verdict, head.verdict) << head.what << ", cut at " << cut;
      // A verdict once given stands, whatever comes after.
      if (first.kind != Verdict::wait) {
        EXPECT_EQ(first, verdict) << head.what << ", cut at " << cut;
      }
    }

    // A byte at a time: the verdict comes at one byte, and stays.
    HeadReader reader(reader_port);
    std::vector<Verdict> seen;
    for (const char byte : head.bytes) {
      const Verdict verdict = reader.take(std::string_view(&byte, 1));
      if (verdict.kind != Verdict::wait && (seen.empty() || seen.back() != verdict)) seen.push_back(verdict);
    }
    EXPECT_EQ(seen, std::vector<Verdict>{head.verdict}) << head.what;
  }
}

TEST(HeadReader, RefusesAHeadNotCompleteAtTheLimit) {
  const std::string start = "GET / HTTP/1.1\r\nX-Pad: ";
  HeadReader reader(reader_port);
  EXPECT_EQ(reader.take(start + std::string(oauth::head_limit - start.size() - 1, 'p')).kind, Verdict::wait);
  EXPECT_EQ(reader.take("pp\r\n\r\n").kind, Verdict::refuse);
  // The same head ends within the limit when the pad is shorter.
  const std::string fits = start + std::string(oauth::head_limit - start.size() - 4, 'p') + "\r\n\r\n";
  ASSERT_EQ(fits.size(), oauth::head_limit);
  EXPECT_EQ(HeadReader(reader_port).take(fits + "body"), (Verdict{Verdict::answer, "127.0.0.1"}));
}

}  // namespace
