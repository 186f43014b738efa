// Reader and writers against nlohmann's own parse/dump on the same input, measured in the same
// run, plus the one-pass body decoder over a 2 MiB body that is almost all skipped member.
#include <chrono>
#include <cstdio>
#include <string>

#include "bench/common/timing.h"
#include "platform/json/json.h"
#include "src/server/bodies.h"

namespace {

template <class F>
double seconds_per_run(F&& f) {
  return bench::time_per_call(f, std::chrono::milliseconds(500)).count();
}

void report(const char* what, size_t bytes, double ours, double baseline) {
  std::printf("%-28s %8.1f MB/s   baseline %8.1f MB/s   ratio %.2f\n", what, bytes / ours / 1e6,
              bytes / baseline / 1e6, baseline / ours);
}

// A configuration-like document of about 1 MiB.
std::string sample_document() {
  std::string s = "{";
  for (int i = 0; i < 6000; ++i) {
    if (i) s += ',';
    s += "\"key" + std::to_string(i) + "\":{\"name\":\"resource \\\"" + std::to_string(i) +
         "\\\" \xC3\xA9\",\"size\":" + std::to_string(i * 37) + ",\"ratio\":" + std::to_string(i / 7.0) +
         ",\"tags\":[\"a\",\"b\",true,null],\"nested\":{\"x\":[1,2,3]}}";
  }
  return s + "}";
}

}  // namespace

int main() {
  const std::string doc = sample_document();
  volatile size_t sink = 0;

  const double parse_ours = seconds_per_run([&] { sink = sink + json::parse(doc)->size(); });
  const double parse_base = seconds_per_run([&] { sink = sink + nlohmann::json::parse(doc).size(); });
  report("parse (1 MiB document)", doc.size(), parse_ours, parse_base);

  const json::Value value = *json::parse(doc);
  const double compact_ours = seconds_per_run([&] { sink = sink + json::write_compact(value).size(); });
  const double compact_base = seconds_per_run([&] { sink = sink + value.dump().size(); });
  report("write_compact", doc.size(), compact_ours, compact_base);
  const double pretty_ours = seconds_per_run([&] { sink = sink + json::write_pretty(value).size(); });
  const double pretty_base = seconds_per_run([&] { sink = sink + value.dump(2).size(); });
  report("write_pretty", doc.size(), pretty_ours, pretty_base);

  // The decoder keeps nothing of the skipped member; the baseline builds the document.
  std::string body = "{\"skipped\":" + doc + ",\"cols\":80,\"rows\":24}";
  while (body.size() < 2'000'000) body = "{\"skipped\":[" + doc + "," + body + "]}";
  const double body_ours = seconds_per_run([&] { sink = sink + server::read_resize_body(body)->cols; });
  const double body_base = seconds_per_run([&] { sink = sink + nlohmann::json::parse(body).size(); });
  report("read_resize_body (2 MB)", body.size(), body_ours, body_base);
  return 0;
}
