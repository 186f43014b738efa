#pragma once
// Asio access to the shared runtime, for the few translation units that speak Asio themselves.
// Keep this header out of widely included headers: Asio is slow to compile.
#include <boost/asio/io_context.hpp>

namespace runtime {

// The next context of the ring, in turn. Each is run by one thread of its own: what runs there
// (a connection's reads, writes and timers, the tasks posted to it) runs one at a time, in order,
// on that thread, with no strand and no hand-over between threads for each step (a connection
// streaming terminal output would otherwise wake a different thread for almost every step).
// Handing them out in turn spreads connections over the ring.
boost::asio::io_context& next_context();

}  // namespace runtime
