#pragma once
// A run's input, held by its session: the keystrokes its session socket reads and the sizes the
// dashboard sets, both for the run's terminal.
//
// Keystrokes go to the terminal byte for byte and in order. What the terminal takes at once is
// written by the socket's reader itself; the rest waits here for the run's writer thread, and
// while too much waits the socket stops reading, so that a child that does not read slows its
// sender down instead of filling the server. A size is set by the caller itself, under the
// terminal's lock.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/common/error.h"
#include "platform/common/fd.h"
#include "platform/pty/pty.h"

namespace server {

class RunInput {
 public:
  // How much may wait for the terminal before the socket stops reading.
  static constexpr size_t max_waiting = 4 * 1024 * 1024;

  // Input is taken from the start of the run on; it waits until the terminal is open.
  RunInput();
  RunInput(const RunInput&) = delete;
  RunInput& operator=(const RunInput&) = delete;

  // Hands bytes to the terminal: written now as far as it takes them, the rest kept for the
  // writer thread. False once the input is closed (the bytes are dropped).
  bool send(std::string bytes);

  // True when less than max_waiting waits. Otherwise `room` is kept and called once enough has
  // been written or the input closes, on the writer thread or the closer's: it must only
  // queue work. One at a time.
  bool has_room_or(std::function<void()> room);

  // Sets the terminal's size (pixel sizes 0). Before the terminal is open the last size given
  // is kept for it; once the input is closed it goes nowhere.
  void resize(uint16_t cols, uint16_t rows);

  // The run's terminal, once its child runs: the controlling side (for sizes) and its writer,
  // made non-blocking. What waits is written, and a kept size set, from now on. Fails only
  // when the writer thread's wake-up cannot be made.
  vel::Status open(pty::Master master, pty::Writer writer);

  // The writer thread's body, after open: writes what waits, waiting for room, until the input
  // closes or a write fails.
  void write_waiting();

  // The run is over: what waits is dropped, later input is refused, the writer thread ends and
  // the controlling side is closed.
  void close();

 private:
  using Lock = std::unique_lock<std::mutex>;
  // Called with the lock held; false when the write failed (the input is then closed).
  bool write_front_locked();
  std::function<void()> take_room_locked();
  void wake_writer_locked();

  std::mutex lock_;  // the terminal's: its controlling side, writer and what waits for it
  std::optional<pty::Master> master_;
  std::optional<pty::Writer> writer_;
  std::optional<pty::PtySize> size_;  // given before the terminal opened
  // The writer thread waits for room in the terminal or a byte here: written when there is
  // something new for it to do (bytes in an empty queue, the terminal opened, the input closed).
  vel::Fd wake_;
  bool wake_pending_ = false;
  std::deque<std::string> queue_;
  size_t written_of_front_ = 0;
  size_t waiting_ = 0;
  bool closed_ = false;
  std::function<void()> room_;
};

}  // namespace server
