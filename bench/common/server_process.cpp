#include "bench/common/server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace bench {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

pid_t spawn(const ServerSpec& spec, uint16_t port, const fs::path& out, const fs::path& err) {
  const auto args = spec.argv(port);
  // Emptied here, before the child exists, so that what the last attempt wrote is never read
  // as this one's.
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t pid = ::fork();
  if (pid != 0) {
    ::close(out_fd);
    ::close(err_fd);
    return pid;
  }
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the benchmark
  for (const auto& [key, value] : spec.env) ::setenv(key.c_str(), value.c_str(), 1);
  ::dup2(out_fd, 1);
  ::dup2(err_fd, 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

void stop(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

std::unique_ptr<ServerProcess> ServerProcess::start(const ServerSpec& spec) {
  std::unique_ptr<ServerProcess> self(new ServerProcess());
  char tmpl[] = "/tmp/bench-server-XXXXXX";
  self->dir_ = ::mkdtemp(tmpl);
  const fs::path out = self->dir_ / "stdout", err = self->dir_ / "stderr";
  for (int attempt = 0; attempt < 10; ++attempt) {
    for (uint16_t i = 0; i < spec.port_count; ++i) {
      const uint16_t port = static_cast<uint16_t>(spec.first_port + i);
      const pid_t pid = spawn(spec, port, out, err);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      for (;;) {
        if (slurp(out).find(spec.listening(port)) != std::string::npos) {
          self->pid_ = pid;
          self->port_ = port;
          return self;
        }
        int status = 0;
        const bool exited = ::waitpid(pid, &status, WNOHANG) == pid;
        if (exited || slurp(err).find(spec.bind_failed) != std::string::npos ||
            std::chrono::steady_clock::now() > deadline) {
          if (!exited) stop(pid);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  const std::string why = slurp(err);
  fs::remove_all(self->dir_);
  self->dir_.clear();
  throw std::runtime_error("no free port in " + std::to_string(spec.first_port) + "-" +
                           std::to_string(spec.first_port + spec.port_count - 1) + ": " + why);
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) stop(pid_);
  if (!dir_.empty()) {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
}

std::unique_ptr<ServerProcess> start_harness(uint16_t first_port, uint16_t port_count,
                                             std::vector<std::pair<std::string, std::string>> env) {
  const fs::path harness = fs::canonical("/proc/self/exe").parent_path() / "server-harness";
  if (!fs::exists(harness)) throw std::runtime_error("needs " + harness.string());
  ServerSpec spec;
  spec.argv = [harness](uint16_t port) {
    return std::vector<std::string>{harness, kHarnessToken, std::to_string(port)};
  };
  spec.listening = [](uint16_t port) { return "Velmot server listening on localhost:" + std::to_string(port); };
  spec.bind_failed = "Failed to bind to port";
  spec.env = std::move(env);
  spec.first_port = first_port;
  spec.port_count = port_count;
  return ServerProcess::start(spec);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace bench
