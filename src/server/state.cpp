#include "src/server/state.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace server {

std::pair<WsSender, WsReceiver> make_ws_channel() {
  return runtime::make_channel<WsMessage>([](const WsMessage& m) { return m.data.size(); });
}

std::string format_rfc3339(std::chrono::sys_time<std::chrono::nanoseconds> t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const auto ns = (t - secs).count();
  const std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  if (ns != 0) {
    if (ns % 1000000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(ns / 1000000));
    } else if (ns % 1000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(ns / 1000));
    } else {
      n = std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(ns));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  out += "+00:00";
  return out;
}

}  // namespace server
