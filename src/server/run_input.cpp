#include "src/server/run_input.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>
#include <utility>

#include "platform/common/error.h"

namespace server {

RunInput::RunInput() = default;

bool RunInput::send(std::string bytes) {
  std::lock_guard guard(lock_);
  if (closed_) return false;
  if (bytes.empty()) return true;
  const bool was_empty = queue_.empty();
  waiting_ += bytes.size();
  queue_.push_back(std::move(bytes));
  // Nothing in front of these bytes: the terminal gets them now, as far as it has room. A write
  // that would wait leaves the rest to the writer thread, which is idle only while nothing waits.
  if (was_empty && writer_) {
    if (!write_front_locked()) return true;
    if (!queue_.empty()) wake_writer_locked();
  }
  return true;
}

void RunInput::resize(uint16_t cols, uint16_t rows) {
  const pty::PtySize size{rows, cols, 0, 0};
  std::lock_guard guard(lock_);
  if (closed_) return;
  if (!master_) {
    size_ = size;
    return;
  }
  (void)master_->resize(size);
}

vel::Status RunInput::open(pty::Master master, pty::Writer writer) {
  vel::Fd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) return vel::fail_errno(errno);
  std::lock_guard guard(lock_);
  wake_ = std::move(wake);
  if (closed_) return vel::ok();
  master_.emplace(std::move(master));
  writer_.emplace(std::move(writer));
  if (size_) (void)master_->resize(*std::exchange(size_, std::nullopt));
  wake_writer_locked();
  return vel::ok();
}

bool RunInput::has_room_or(std::function<void()> room) {
  std::lock_guard guard(lock_);
  if (closed_ || waiting_ < max_waiting) return true;
  room_ = std::move(room);
  return false;
}

bool RunInput::write_front_locked() {
  while (!queue_.empty()) {
    const std::string& front = queue_.front();
    auto n = writer_->write_some(std::string_view(front).substr(written_of_front_));
    if (!n) {
      closed_ = true;
      queue_.clear();
      waiting_ = 0;
      return false;
    }
    if (*n == 0) return true;
    written_of_front_ += *n;
    waiting_ -= *n;
    if (written_of_front_ == front.size()) {
      queue_.pop_front();
      written_of_front_ = 0;
    }
  }
  return true;
}

std::function<void()> RunInput::take_room_locked() {
  if (!room_ || (!closed_ && waiting_ >= max_waiting)) return {};
  return std::exchange(room_, nullptr);
}

void RunInput::wake_writer_locked() {
  if (!wake_ || wake_pending_) return;
  const uint64_t one = 1;
  wake_pending_ = ::write(wake_.get(), &one, sizeof one) == sizeof one;
}

void RunInput::write_waiting() {
  Lock lock(lock_);
  for (;;) {
    if (wake_pending_) {
      uint64_t count = 0;
      (void)!::read(wake_.get(), &count, sizeof count);
      wake_pending_ = false;
    }
    if (closed_) break;
    const bool idle = !writer_ || queue_.empty();
    const size_t before = waiting_;
    if (!idle) write_front_locked();
    if (auto room = take_room_locked()) {
      lock.unlock();
      room();
      lock.lock();
    }
    if (closed_) break;
    if (!idle && waiting_ != before) continue;
    // Nothing to write, or the terminal is full: wait for new work or for the child to read,
    // without holding up the socket's reader.
    lock.unlock();
    if (idle) {
      pollfd p{wake_.get(), POLLIN, 0};
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
    } else {
      writer_->wait_for_room(wake_);
    }
    lock.lock();
  }
  auto room = take_room_locked();
  lock.unlock();
  if (room) room();
}

void RunInput::close() {
  std::function<void()> room;
  {
    std::lock_guard guard(lock_);
    closed_ = true;
    queue_.clear();
    waiting_ = 0;
    size_ = std::nullopt;
    master_.reset();
    room = take_room_locked();
    wake_writer_locked();
  }
  if (room) room();
}

}  // namespace server
