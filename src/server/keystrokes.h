#pragma once
// A run's keyboard: what its session socket reads goes to the terminal, byte for byte and in
// order. What the terminal takes at once is written by the socket's reader itself; the rest
// waits here for the run's writer thread, and while too much waits the socket stops reading,
// so that a child that does not read slows its sender down instead of filling the server.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/pty/pty.h"

namespace server {

class Keystrokes {
 public:
  // How much may wait for the terminal before the socket stops reading.
  static constexpr size_t max_waiting = 4 * 1024 * 1024;

  // Keystrokes are taken from the start of the run on; they wait until the terminal is open.
  Keystrokes() = default;
  Keystrokes(const Keystrokes&) = delete;
  Keystrokes& operator=(const Keystrokes&) = delete;

  // Hands bytes to the terminal: written now as far as it takes them, the rest kept for the
  // writer thread. False once the keyboard is closed (the bytes are dropped).
  bool send(std::string bytes);

  // True when less than max_waiting waits. Otherwise `room` is kept and called once enough has
  // been written or the keyboard closes, on the writer thread or the closer's: it must only
  // queue work. One at a time.
  bool has_room_or(std::function<void()> room);

  // The terminal's writer, made non-blocking; what waits is written from now on.
  void start_writing(pty::Writer writer);

  // The writer thread's body, after start_writing: writes what waits, waiting for room, until the keyboard closes or
  // a write fails.
  void write_waiting();

  // The run is over: what waits is dropped, later bytes are refused, the writer thread ends.
  void close();

 private:
  // Called with the lock held; false when the write failed (the keyboard is then closed).
  bool write_front_locked();
  std::function<void()> take_room_locked();

  std::optional<pty::Writer> writer_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  size_t written_of_front_ = 0;
  size_t waiting_ = 0;
  bool closed_ = false;
  std::function<void()> room_;
};

}  // namespace server
