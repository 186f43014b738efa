#pragma once
// What the sign-in listener makes of the bytes a connection sends, piece by piece as they come:
// the stop signal, a request head to its blank line (at most head_limit bytes), and then one
// verdict for it. Each byte is looked at once, however the head is cut, and the verdict is the
// same for every way of cutting it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "oauth-loopback/request_head.h"

namespace oauth {

// The four bytes that stop a listener when they open a connection.
inline constexpr std::string_view stop_signal{"\x01\x03\x03\x07", 4};

// How many bytes a request head may take, its blank line included.
inline constexpr size_t head_limit = 64 * 1024;

struct Verdict {
  enum Kind {
    wait,     // more is needed to tell
    refuse,   // closed without an answer
    stop,     // the listener ends without an event
    answer,   // the callback page, its script sent to `text` (the host)
    deliver,  // the listener ends with the callback URL `text` (an empty one is a stop)
  } kind;
  std::string text;

  bool operator==(const Verdict&) const = default;
};

class HeadReader {
 public:
  // For the listener at `port`: a head whose Host names anything else is refused.
  explicit HeadReader(uint16_t port) : port_(port) {}

  // Takes the next bytes the connection has sent. Once the verdict is other than wait it stays
  // as it is, and later bytes are not looked at.
  Verdict take(std::string_view more);

 private:
  Verdict judge() const;  // the complete head

  uint16_t port_;
  std::string received_;  // up to head_limit bytes
  RequestHeadParser parser_{max_header_lines};
  bool parsing_ = false;  // the bytes are no (start of the) stop signal
  Verdict verdict_{Verdict::wait, {}};

  static constexpr size_t max_header_lines = 32;
};

}  // namespace oauth
