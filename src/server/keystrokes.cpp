#include "src/server/keystrokes.h"

#include <string_view>
#include <utility>

namespace server {

namespace {
// The writer thread looks whether the keyboard has closed this often while the terminal is full.
constexpr std::chrono::milliseconds full_look{100};
}  // namespace

bool Keystrokes::send(std::string bytes) {
  std::lock_guard guard(lock_);
  if (closed_) return false;
  if (bytes.empty()) return true;
  const bool was_empty = queue_.empty();
  waiting_ += bytes.size();
  queue_.push_back(std::move(bytes));
  // Nothing in front of these bytes: the terminal gets them now, as far as it has room. A write
  // that would wait leaves the rest to the writer thread.
  if (was_empty && writer_) {
    if (!write_front_locked()) return true;
    if (queue_.empty()) return true;
  }
  changed_.notify_one();
  return true;
}

void Keystrokes::start_writing(pty::Writer writer) {
  {
    std::lock_guard guard(lock_);
    writer_.emplace(std::move(writer));
  }
  changed_.notify_all();
}

bool Keystrokes::has_room_or(std::function<void()> room) {
  std::lock_guard guard(lock_);
  if (closed_ || waiting_ < max_waiting) return true;
  room_ = std::move(room);
  return false;
}

bool Keystrokes::write_front_locked() {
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

std::function<void()> Keystrokes::take_room_locked() {
  if (!room_ || (!closed_ && waiting_ >= max_waiting)) return {};
  return std::exchange(room_, nullptr);
}

void Keystrokes::write_waiting() {
  std::unique_lock lock(lock_);
  for (;;) {
    changed_.wait(lock, [&] { return closed_ || (writer_ && !queue_.empty()); });
    if (closed_) break;
    const size_t before = waiting_;
    write_front_locked();
    if (auto room = take_room_locked()) {
      lock.unlock();
      room();
      lock.lock();
    }
    if (closed_) break;
    if (waiting_ == before) {
      // The terminal is full: wait for the child to read, without holding up the socket's reader.
      lock.unlock();
      writer_->wait_for_room(full_look);
      lock.lock();
    }
  }
  auto room = take_room_locked();
  lock.unlock();
  if (room) room();
}

void Keystrokes::close() {
  std::function<void()> room;
  {
    std::lock_guard guard(lock_);
    closed_ = true;
    queue_.clear();
    waiting_ = 0;
    room = take_room_locked();
  }
  changed_.notify_all();
  if (room) room();
}

}  // namespace server
