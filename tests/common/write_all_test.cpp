#include "platform/common/write_all.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>

#include "platform/common/fd.h"

namespace {

using vel::Fd;

struct Pipe {
  Fd read, write;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) read.reset(fds[0]), write.reset(fds[1]);
  }
};

std::string read_to_end(int fd) {
  std::string all;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n > 0) all.append(buffer, static_cast<size_t>(n));
    else if (errno != EINTR) break;
  }
  return all;
}

std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 23);
  return bytes;
}

// Several times a pipe's capacity, so the writer blocks and is resumed part by part; signals
// landing in the blocked writer (without SA_RESTART) must neither stop it nor lose a byte.
TEST(WriteAll, WritesEverythingThroughAFullPipeAndInterruptions) {
  struct sigaction wake{}, old{};
  wake.sa_handler = [](int) {};
  sigaction(SIGUSR1, &wake, &old);
  Pipe pipe;
  ASSERT_TRUE(pipe.read);
  const std::string bytes = pattern(4 * ::fcntl(pipe.write.get(), F_GETPIPE_SZ) + 123);
  vel::Status written = vel::fail("not run");
  std::thread writer([&] {
    written = vel::write_all(pipe.write.get(), bytes);
    pipe.write.reset();
  });
  for (int i = 0; i < 20; ++i) pthread_kill(writer.native_handle(), SIGUSR1);
  const std::string got = read_to_end(pipe.read.get());
  writer.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_TRUE(written) << written.error().message;
  EXPECT_EQ(got.size(), bytes.size());
  EXPECT_TRUE(got == bytes);
}

TEST(WriteAll, ErrorsAreValuesWithTheSystemsText) {
  struct sigaction ignore{}, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  Pipe pipe;
  pipe.read.reset();
  vel::Status broken = vel::write_all(pipe.write.get(), "x");
  sigaction(SIGPIPE, &old, nullptr);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "Broken pipe (os error 32)");

  Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full);
  vel::Status no_room = vel::write_all(full.get(), "x");
  ASSERT_FALSE(no_room);
  EXPECT_EQ(no_room.error().message, "No space left on device (os error 28)");

  EXPECT_EQ(vel::write_all(-1, "x").error().message, "Bad file descriptor (os error 9)");
  EXPECT_TRUE(vel::write_all(-1, ""));  // nothing to write: the descriptor is never touched
}

volatile std::sig_atomic_t g_sigpipes = 0;

// Counted rather than left to its default action, which the test's parent may have set to ignore.
TEST(WriteAll, ASocketWhosePeerHasGoneIsAnErrorNotASignal) {
  struct sigaction count{}, old{};
  count.sa_handler = [](int) { g_sigpipes = g_sigpipes + 1; };
  sigaction(SIGPIPE, &count, &old);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  Fd ours(fds[0]);
  ::close(fds[1]);
  vel::Status sent = vel::write_all(ours.get(), "x", vel::Descriptor::socket);
  sigaction(SIGPIPE, &old, nullptr);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "Broken pipe (os error 32)");
  EXPECT_EQ(g_sigpipes, 0);
}

}  // namespace
