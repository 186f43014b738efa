#pragma once
// Command tables in one shape: a file of small named commands and, at its end, one table of
// {name, command} rows. The built-in groups, the plug-ins and the application's own table all
// answer through this one lookup, so a name no row has is left to the bridge ("Command {} not
// found") the same way everywhere.
#include <nlohmann/json.hpp>

#include <iterator>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/common/error.h"
#include "platform/webview/command.h"

namespace webview {

// What a command that answers at once makes of the call: the value that resolves it, or the
// failure whose text rejects it.
using Answer = vel::Result<nlohmann::json>;

// One row of a table: the command's own name (after "plugin:NAME|", or the bare name) and its
// function, which gets the table's state. A function that returns an Answer is answered by the
// table; one that returns nothing answers through the call's responder itself, now or later,
// from any thread.
template <class State, class Result = Answer>
struct Entry {
  std::string_view name;
  Result (*run)(State& state, Invoke& call);
};

// Runs the row named by the call and returns true, or returns false when no row has its name.
template <class Rows, class State>
bool run_entry(const Rows& rows, State& state, Invoke& call) {
  for (const auto& entry : rows) {
    if (entry.name != call.command) continue;
    if constexpr (std::is_void_v<decltype(entry.run(state, call))>) {
      entry.run(state, call);
    } else {
      auto answer = entry.run(state, call);
      if (answer) {
        call.responder.resolve(std::move(*answer));
      } else {
        call.responder.reject(answer.error().message);
      }
    }
    return true;
  }
  return false;
}

// The table of `rows` (copied) over the state that `holder` points to (a plain or a shared
// pointer, which then keeps the state as long as the table lives).
template <class Holder, class Rows>
CommandTable command_table(Holder holder, const Rows& rows) {
  return [holder = std::move(holder), rows = std::vector(std::begin(rows), std::end(rows))](Invoke& call) {
    return run_entry(rows, *holder, call);
  };
}

}  // namespace webview
