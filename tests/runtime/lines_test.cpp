// Diagnostic lines written on the runtime's ring threads to a stream that is not a terminal.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

struct ProbeRun {
  int status = -1;
  std::string out, err;
};

// Runs lines_probe with stdout and stderr in files.
ProbeRun probe(const std::string& mode) {
  const fs::path dir = fs::temp_directory_path() / ("lines-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path out = dir / "out", err = dir / "err";
  const fs::path program = fs::canonical("/proc/self/exe").parent_path() / "lines_probe";
  const std::string command = program.string() + " " + mode + (mode == "turn" ? " " + out.string() : "") + " >" +
                              out.string() + " 2>" + err.string();
  ProbeRun run;
  const int rc = std::system(command.c_str());
  run.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  auto slurp = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  run.out = slurp(out);
  run.err = slurp(err);
  fs::remove_all(dir);
  return run;
}

std::string lines(int count, const std::string& prefix, int step = 1) {
  std::string text;
  for (int i = 0; i < count; i += step) text += prefix + std::to_string(i) + "\n";
  return text;
}

TEST(Lines, ReachTheStreamWhenTheTurnEndsWithoutAFlush) {
  const ProbeRun run = probe("turn");
  EXPECT_EQ(run.status, 0) << "the lines did not all arrive, in order, without a flush";
  EXPECT_EQ(run.out, lines(500, "line "));
  EXPECT_EQ(run.err, lines(500, "err ", 7));
}

TEST(Lines, ExitWritesWhatTheTurnStillHolds) {
  const ProbeRun run = probe("exit");
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.out, lines(500, "line "));
}

}  // namespace
