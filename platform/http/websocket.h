#pragma once
// The server end of an accepted WebSocket. A handle: copies refer to the same socket, and the
// socket lives while a copy or a pending operation does. At most one read and one send may be
// pending at a time (one reading task, one sending task); they may be pending together.
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace http {

class WebSocket {
 public:
  // One message, either way. Text or Binary: a whole message. Close, sent: a close frame
  // without a status code or reason; received: the peer's close frame, the end of the stream,
  // a read error or a broken limit, after which nothing more is read. Its users queue the same
  // type for a socket as the socket sends.
  struct Message {
    enum class Kind { Text, Binary, Close };
    Kind kind = Kind::Text;
    std::string data;
  };
  using Kind = Message::Kind;
  using Incoming = Message;  // what read hands over

  // Limits on what the peer sends; breaking one ends reading with an error.
  static constexpr size_t max_message_size = 64u << 20;
  static constexpr size_t max_frame_size = 16u << 20;

  // Calls `done` (on the socket's own ring thread) with the next message. Pings are answered by
  // the socket itself and pongs are skipped.
  void read(std::function<void(Incoming)> done) const;
  // Sends one message as a single frame and flushes it; Close sends a close frame without a
  // status code or reason. `done` learns whether the send succeeded. Called from a task of the
  // socket's own (see post) it starts at once; from elsewhere it is queued onto the socket.
  void send(Kind kind, std::string data, std::function<void(bool)> done) const;

  // Sends each message (Text or Binary) as a frame of its own, in order, and hands them to the
  // network together in one write (with any ping or pong the socket sends meanwhile, in its
  // place). `done` learns whether every one got out. Pending like a send: not together with one.
  void send_all(std::vector<Message> messages, std::function<void(bool)> done) const;

  // Queues `task` to run on the socket's own executor, where every completion of this socket
  // (read, send) runs too, one at a time.
  void post(std::function<void()> task) const;

  struct Impl;
  explicit WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace http
