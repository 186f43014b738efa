#pragma once
// The one streamed HTTPS download of the code base (libcurl): one GET, the final response's
// head handed over before its body, then the body chunk by chunk as it arrives. No chunk is
// kept after its callback returns, so the body never sits in memory whole.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/common/error.h"

namespace download {

struct Request {
  std::string url;            // the URL to GET (https; redirects are followed, to https only)
  std::string extra_ca_file;  // a PEM certificate trusted besides the system's store; empty: none
  // A host that stops sending must not hold its caller for ever: a connection that is not up
  // within this time, or a transfer that moves nothing for this long, fails.
  std::chrono::seconds stall_limit{60};
  // A host that keeps sending a byte now and then is not stalled. A small answer that its
  // caller waits for whole (kAnswerDeadline) fails when it has not ended by then; a long
  // download has none and keeps only the stall limit.
  std::optional<std::chrono::seconds> deadline;
};

// The deadline of a small answer that a caller waits for whole, such as a release manifest.
inline constexpr std::chrono::seconds kAnswerDeadline{30};

struct Head {
  long status = 0;                         // the final response's status code
  std::optional<uint64_t> content_length;  // only when Content-Length reads as an unsigned decimal
};

struct Handlers {
  // Once, before any chunk; a failure stops before the body is read.
  std::function<vel::Status(const Head&)> on_head;
  // Every chunk in arrival order (never empty); a failure stops the transfer.
  std::function<vel::Status(std::string_view chunk)> on_chunk;
};

// Where a transfer ended when it failed: no response / on_head refused / the body failed /
// on_chunk refused.
enum class Stage { kRequest, kHead, kBody, kChunk };

struct Failure {
  Stage stage;
  std::string message;  // libcurl's text, or the handler's own message
};

// Blocks the calling thread until the body has ended or the transfer has failed (a stalled one
// included, after `stall_limit`; one past its `deadline`). Without a deadline, a large body
// that keeps moving is never cut short. A body that ends with the connection without TLS's
// close_notify fails at Stage::kBody: it may have been cut.
std::expected<void, Failure> get(const Request& request, const Handlers& handlers);

// "404 Not Found"; "599 <unknown status code>" for a code without a standard phrase.
std::string status_text(long code);

}  // namespace download
