#include "platform/pty/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/common/write_all.h"

namespace pty {

namespace {

winsize to_winsize(PtySize size) {
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  ws.ws_xpixel = size.pixel_width;
  ws.ws_ypixel = size.pixel_height;
  return ws;
}

vel::Result<Fd> dup_cloexec(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return vel::fail_errno(errno);
  return Fd(copy);
}

// The child side, opened without making it anybody's controlling terminal.
vel::Result<Fd> open_peer(int master) {
  int fd = ::ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) return Fd(fd);
  // Kernels before 4.13 know only the path.
  char name[PATH_MAX];
  if (::ptsname_r(master, name, sizeof name) != 0) return vel::fail_errno(errno);
  fd = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return vel::fail_errno(errno);
  return Fd(fd);
}

}  // namespace

vel::Result<PtyPair> open_pty(PtySize size) {
  Fd master(::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.valid()) return vel::fail_errno(errno);
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return vel::fail_errno(errno);
  auto slave = open_peer(master.get());
  if (!slave) return std::unexpected(slave.error());
  winsize ws = to_winsize(size);
  if (::ioctl(master.get(), TIOCSWINSZ, &ws) != 0) return vel::fail_errno(errno);
  return PtyPair{Master(std::move(master)), Slave(std::move(*slave))};
}

vel::Result<size_t> Reader::read(std::span<char> buffer) {
  bool after_eio = false;
  for (;;) {
    ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<size_t>(n);
    // Linux answers EIO once the last holder of the child side has closed it. But a read that
    // finds no input flushes the terminal's pending input work, looks again and may see the
    // other side closed while the child's last write is still in that work: the first EIO can
    // come before the last bytes. Every write queues its work before it returns and the last
    // close follows every write, so one more read brings the rest; only an EIO after an EIO,
    // with no bytes between, is the end of output.
    if (errno == EIO) {
      if (after_eio) return 0;
      after_eio = true;
      continue;
    }
    if (errno == EAGAIN) {
      // The controlling side may have been made non-blocking for its writer.
      pollfd p{fd_.get(), POLLIN, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    if (errno != EINTR) return vel::fail_errno(errno);
  }
}

vel::Status Writer::make_nonblocking() {
  const int flags = ::fcntl(fd_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK) != 0) return vel::fail_errno(errno);
  return vel::ok();
}

vel::Result<size_t> Writer::write_some(std::string_view bytes) {
  for (;;) {
    ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EAGAIN) return 0;
    if (errno != EINTR) return vel::fail_errno(errno);
  }
}

void Writer::wait_for_room(const Fd& wake) {
  pollfd p[2] = {{fd_.get(), POLLOUT, 0}, {wake.get(), POLLIN, 0}};
  while (::poll(p, 2, -1) < 0 && errno == EINTR) {
  }
}

vel::Status Writer::write_all(std::string_view bytes) { return vel::write_all(fd_.get(), bytes); }

vel::Status Master::resize(PtySize size) {
  winsize ws = to_winsize(size);
  if (::ioctl(fd_.get(), TIOCSWINSZ, &ws) != 0) return vel::fail_errno(errno);
  return vel::ok();
}

vel::Result<PtySize> Master::size() const {
  winsize ws{};
  if (::ioctl(fd_.get(), TIOCGWINSZ, &ws) != 0) return vel::fail_errno(errno);
  return PtySize{ws.ws_row, ws.ws_col, ws.ws_xpixel, ws.ws_ypixel};
}

vel::Result<Writer> Master::take_writer() {
  if (writer_taken_) return vel::fail("cannot take writer more than once");
  auto fd = dup_cloexec(fd_.get());
  if (!fd) return std::unexpected(fd.error());
  writer_taken_ = true;
  return Writer(std::move(*fd));
}

vel::Result<Reader> Master::try_clone_reader() const {
  auto fd = dup_cloexec(fd_.get());
  if (!fd) return std::unexpected(fd.error());
  return Reader(std::move(*fd));
}

}  // namespace pty
