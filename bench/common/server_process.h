#pragma once
// A server program run by a benchmark, on the first port of a range that it manages to bind
// (the same benchmark, or a test, may run in another build tree at the same time).
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace bench {

struct ServerSpec {
  // The program's arguments (argv[0] first) for a given port.
  std::function<std::vector<std::string>(uint16_t port)> argv;
  // Text on the program's stdout that says it listens on the port, and text on its stderr that
  // says the port was taken.
  std::function<std::string(uint16_t port)> listening;
  std::string bind_failed;
  std::vector<std::pair<std::string, std::string>> env;  // set over this process's environment
  uint16_t first_port = 0;
  uint16_t port_count = 1;
};

// The program's output goes to files (not a terminal, not a pipe that must be read). Killed with
// the object, and with this process.
class ServerProcess {
 public:
  static std::unique_ptr<ServerProcess> start(const ServerSpec& spec);  // throws when no port binds
  ~ServerProcess();
  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  ServerProcess() = default;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::filesystem::path dir_;
};

// The token the benchmarks give the headless server.
inline constexpr const char* kHarnessToken = "BenchTokenBenchTokenBenchToken42";

// The headless server (server-harness beside the benchmark's own executable) on the first free
// port of [first_port, first_port + port_count), with `env` set over ours.
std::unique_ptr<ServerProcess> start_harness(uint16_t first_port, uint16_t port_count,
                                             std::vector<std::pair<std::string, std::string>> env = {});

// The median of a non-empty list.
double median(std::vector<double> values);

}  // namespace bench
