#pragma once
// Asio access to the shared runtime, for the few translation units that speak Asio themselves.
// Keep this header out of widely included headers: Asio is slow to compile.
#include <boost/asio/io_context.hpp>

namespace runtime {

// The io_context that the worker threads run.
boost::asio::io_context& io_context();

}  // namespace runtime
