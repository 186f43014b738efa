// Start-up values and the fixed texts of the shell.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <deque>
#include <set>

#include "build-settings/build_settings.h"
#include "src/menu.h"
#include "src/setup.h"
#include "src/startup.h"

namespace {

shell::Draw draws(std::deque<uint32_t> values) {
  return [values = std::move(values)]() mutable {
    if (values.empty()) return uint32_t(0);
    uint32_t v = values.front();
    values.pop_front();
    return v;
  };
}

TEST(Token, TopSixBitsPickTheCharacterAndSixtyTwoUpAreRedrawn) {
  // 62 << 26 and 63 << 26 (and anything at or above 4,160,749,568) give no character.
  std::deque<uint32_t> v = {0u << 26, 25u << 26, 26u << 26, (51u << 26) | 0x3ffffff, 52u << 26, 4160749568u,
                            0xffffffffu, 61u << 26};
  for (int i = 0; i < 26; ++i) v.push_back(1u << 26);
  EXPECT_EQ(shell::make_token(draws(v)), "AZaz09" + std::string(26, 'B'));

  const std::string token = shell::make_token(shell::secure_draw);
  ASSERT_EQ(token.size(), 32u);
  for (char c : token) EXPECT_NE(std::string(shell::kTokenAlphabet).find(c), std::string::npos);
  EXPECT_NE(token, shell::make_token(shell::secure_draw));
}

// A listener on one loopback address (port 0: any free one).
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  Listener(int family, uint16_t wanted = 0) {
    fd = socket(family, SOCK_STREAM, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a->sin_port = htons(wanted);
      len = sizeof *a;
    } else {
      int one = 1;
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      a->sin6_port = htons(wanted);
      len = sizeof *a;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 1) != 0) {
      close(fd);
      fd = -1;
      return;
    }
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  Listener(Listener&& o) noexcept : fd(std::exchange(o.fd, -1)), port(o.port) {}
  ~Listener() {
    if (fd >= 0) close(fd);
  }
};

bool localhost_has_v6() {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo("localhost", "1", &hints, &found) != 0) return false;
  bool v6 = false;
  for (addrinfo* a = found; a; a = a->ai_next) v6 = v6 || a->ai_family == AF_INET6;
  freeaddrinfo(found);
  return v6;
}

// Ports of our own here: the candidate set belongs to the application tests.
TEST(Port, APortCountsAsTakenOnlyWhenNoAddressOfLocalhostListens) {
  Listener v4_only(AF_INET);
  ASSERT_GE(v4_only.fd, 0);
  const bool has_v6 = localhost_has_v6() && Listener(AF_INET6).fd >= 0;
  // The IPv4 loopback taken, the IPv6 one free: free (where there is an IPv6 loopback).
  EXPECT_EQ(shell::can_listen("localhost", v4_only.port), has_v6);

  Listener both4(AF_INET);
  std::optional<Listener> both6;
  if (has_v6) both6.emplace(AF_INET6, both4.port);
  ASSERT_TRUE(!has_v6 || both6->fd >= 0);
  const uint16_t taken = both4.port;
  EXPECT_FALSE(shell::can_listen("localhost", taken));
  EXPECT_EQ(shell::choose_port(shell::secure_draw, std::vector<uint16_t>{taken}), std::nullopt);

  // One candidate free: that one, whatever the order.
  const uint16_t free_port = Listener(AF_INET).port;  // closed again at once
  const std::vector<uint16_t> mixed = {taken, free_port, taken};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(shell::choose_port(shell::secure_draw, mixed), free_port);
  // The chosen port is closed again: it can be bound at once.
  EXPECT_TRUE(shell::can_listen("localhost", free_port));
}

TEST(Port, ShuffleIsUniformOverTheCandidates) {
  // With all candidates free the first of the shuffled order wins; over many draws each port
  // comes first about equally often.
  std::vector<uint16_t> ports;
  for (int i = 0; i < 5; ++i) ports.push_back(Listener(AF_INET).port);
  std::map<uint16_t, int> firsts;
  for (int i = 0; i < 500; ++i) ++firsts[*shell::choose_port(shell::secure_draw, ports)];
  EXPECT_EQ(firsts.size(), 5u);
  for (auto& [port, n] : firsts) EXPECT_GT(n, 50) << port;
}

TEST(Texts, ScriptsAreTheFixedTexts) {
  EXPECT_EQ(shell::page_script("abcDEF0123456789abcDEF0123456789", 51052),
            "window.__IS_DESKTOP__=true;window.__DESKTOP_WS_SECRET__='abcDEF0123456789abcDEF0123456789';"
            "window.__DESKTOP_WS_URL__='ws://localhost:51052';");
  EXPECT_EQ(std::string(shell::kUndoScript).size(), 220u);
  EXPECT_EQ(std::string(shell::kRedoScript).size(), 234u);
  EXPECT_EQ(std::string(shell::kSplashTimeoutScript).size(), 229u);
  std::string redo = shell::kUndoScript;
  redo.insert(redo.find("metaKey:true,") + 13, "shiftKey:true,");
  EXPECT_EQ(redo, shell::kRedoScript);
}

TEST(Texts, OnlyTheBooleanTrueSelectsStaging) {
  EXPECT_EQ(shell::dashboard_origin(json::Value{{"staging_mode", true}}), build_settings::staging_origin);
  const json::Value others[] = {json::Value{{"staging_mode", "true"}}, json::Value{{"staging_mode", 1}},
                                json::Value{{"staging_mode", false}},  json::Value{{"staging_mode", nullptr}},
                                json::Value::object(),                 json::Value::array({true}),
                                json::Value{{"Staging_mode", true}},   json::Value("staging_mode")};
  for (auto& doc : others) EXPECT_EQ(shell::dashboard_origin(doc), build_settings::dashboard_origin) << doc.dump();
}

TEST(Texts, EditMenuHoldsItsSevenEntriesInOrder) {
  auto menu = shell::build_menu();
  ASSERT_TRUE(menu);
  ASSERT_EQ(menu->submenus.size(), 1u);
  const auto& edit = menu->submenus[0];
  EXPECT_EQ(edit.text, "Edit");
  using K = webview::MenuItem::Kind;
  std::vector<K> kinds;
  for (auto& item : edit.items) kinds.push_back(item.kind);
  EXPECT_EQ(kinds, (std::vector<K>{K::normal, K::normal, K::separator, K::cut, K::copy, K::paste, K::select_all}));
  EXPECT_EQ(edit.items[0].id + edit.items[0].text + edit.items[0].accelerator, "undoUndoCmdOrCtrl+Z");
  EXPECT_EQ(edit.items[1].id + edit.items[1].text + edit.items[1].accelerator, "redoRedoCmdOrCtrl+Shift+Z");
}

}  // namespace
