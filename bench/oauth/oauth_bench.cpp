// What a request head sent a byte at a time costs the sign-in listener's thread: its CPU time
// for a head of N bytes and one of 4 N, and their ratio. Any local process can open such
// connections, so the cost must grow with the bytes (a ratio near 4), not with their square
// (near 16).
//
//   oauth_bench [N [ROUNDS [PAUSE_US]]]   (defaults 12000, 5, 20)
//
// A child process sends the head, one byte per send with TCP_NODELAY and PAUSE_US between sends,
// while this process does nothing but wait for it: the CPU this process uses meanwhile is the
// listener's. The head is a callback whose Full-Url value pads it to size, so the listener ends
// once it is whole. Figures are medians over the rounds; nothing here passes or fails on time.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "oauth-loopback/listener.h"

namespace {

using Clock = std::chrono::steady_clock;

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// In the child: sends `head` to the listener a byte at a time, then waits for the close.
[[noreturn]] void trickle(uint16_t port, const std::string& head, long pause_us) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const timespec pause{0, pause_us * 1000};
  for (const char byte : head) {
    if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) ::_exit(3);
    ::nanosleep(&pause, nullptr);
  }
  char answer;
  while (::recv(fd, &answer, 1, 0) > 0) {
  }
  ::_exit(0);
}

struct Round {
  double cpu_seconds, wall_seconds;
};

Round one_round(size_t size, long pause_us) {
  std::mutex mutex;
  std::string delivered;
  auto listener = oauth::start_with_config({}, [&](std::string url) {
    std::lock_guard lock(mutex);
    delivered = std::move(url);
  });
  if (!listener) {
    std::fprintf(stderr, "cannot start a listener: %s\n", listener.error().message.c_str());
    std::exit(1);
  }
  const std::string start = "GET /cb HTTP/1.1\r\nFull-Url: ", end = "\r\n\r\n";
  const std::string url = "http://app/?pad=" + std::string(size - start.size() - 16 - end.size(), 'p');
  const std::string head = start + url + end;

  const double cpu_before = process_cpu_seconds();
  const auto wall_before = Clock::now();
  const pid_t child = ::fork();
  if (child == 0) trickle(listener->port(), head, pause_us);
  int status = 0;
  ::waitpid(child, &status, 0);
  while (!listener->ended()) std::this_thread::yield();
  const Round round{process_cpu_seconds() - cpu_before, std::chrono::duration<double>(Clock::now() - wall_before).count()};

  std::lock_guard lock(mutex);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || delivered != url) {
    std::fprintf(stderr, "the head of %zu bytes was not delivered (child status %d, %zu bytes delivered)\n", size,
                 status, delivered.size());
    std::exit(1);
  }
  return round;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 12000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const long pause_us = argc > 3 ? std::atol(argv[3]) : 20;
  if (n < 64 || 4 * n > oauth::head_limit || rounds < 1 || pause_us < 0 || pause_us > 999'999) {
    std::fprintf(stderr, "usage: oauth_bench [N [ROUNDS [PAUSE_US]]], with 64 <= N and 4 N <= %zu\n",
                 oauth::head_limit);
    return 2;
  }
  fmt::print("a request head sent one byte per send, {} us apart; medians of {} rounds\n", pause_us, rounds);
  double cpu[2];
  for (int i = 0; i < 2; ++i) {
    const size_t size = i == 0 ? n : 4 * n;
    std::vector<double> cpus, walls;
    for (int r = 0; r < rounds; ++r) {
      const Round round = one_round(size, pause_us);
      cpus.push_back(round.cpu_seconds);
      walls.push_back(round.wall_seconds);
    }
    cpu[i] = median(cpus);
    fmt::print("  {:>6} bytes: listener CPU {:.4f} s ({:.2f} us per byte), wall {:.3f} s\n", size, cpu[i],
               cpu[i] / static_cast<double>(size) * 1e6, median(walls));
  }
  fmt::print("CPU ratio 4N / N: {:.2f} (4 if linear, 16 if quadratic)\n", cpu[1] / cpu[0]);
}
