#pragma once
// Asio access to the shared runtime, for the few translation units that speak Asio themselves.
// Keep this header out of widely included headers: Asio is slow to compile.
#include <boost/asio/io_context.hpp>

namespace runtime {

// The io_context that the worker threads run.
boost::asio::io_context& io_context();

// An io_context run by one thread of its own, for one network connection: its reads, writes,
// timers and the tasks posted to it then all run on that thread, with no hand-over between
// workers for each of them (a connection streaming terminal output would otherwise wake a
// different worker for almost every step). Each call hands out the next of a few such
// contexts, in turn, so that connections spread over them.
boost::asio::io_context& connection_context();

}  // namespace runtime
