#pragma once
// Starts a helper program (a test peer) that prints its port on its first line of output, and
// stops it again when the test is done.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace plugins_test {

class Peer {
 public:
  explicit Peer(std::vector<std::string> argv) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(out[1]);
    out_ = fdopen(out[0], "r");
    char line[256] = {};
    if (!out_ || !fgets(line, sizeof line, out_)) throw std::runtime_error("the peer printed no port");
    port = std::stoi(line);
  }
  ~Peer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_) fclose(out_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  int port = 0;

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

inline std::string fixture(const std::string& name) { return std::string(PLUGINS_FIXTURES) + "/" + name; }

}  // namespace plugins_test
