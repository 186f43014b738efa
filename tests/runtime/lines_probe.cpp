// Writes diagnostic lines from the runtime's ring threads, for lines_test.
//   lines_probe turn FILE   lines from a chain of tasks; exits 0 once FILE (its stdout) holds them
//                           all without any explicit flush, 1 after 10 s; leaves with _exit
//   lines_probe exit        a task writes lines and calls exit(3) in the same turn
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/runtime/runtime.h"

namespace {

constexpr int kLines = 500;

std::string line(int i) { return "line " + std::to_string(i); }

void write_from(int first, int count) {
  runtime::spawn([first, count] {
    for (int i = first; i < first + count; ++i) {
      runtime::write_line(runtime::Stream::out, line(i));
      if (i % 7 == 0) runtime::write_line(runtime::Stream::err, "err " + std::to_string(i));
    }
    if (first + count < kLines) write_from(first + count, count);
  });
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "turn" && argc == 3) {
    write_from(0, 50);
    std::string expected;
    for (int i = 0; i < kLines; ++i) expected += line(i) + "\n";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(argv[2], std::ios::binary);
      if (std::string(std::istreambuf_iterator<char>(in), {}) == expected) _exit(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    _exit(1);
  }
  if (mode == "exit") {
    runtime::spawn([] {
      for (int i = 0; i < kLines; ++i) runtime::write_line(runtime::Stream::out, line(i));
      std::exit(3);
    });
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return 2;
}
