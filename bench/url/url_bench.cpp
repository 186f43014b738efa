// Parses per second of url::parse over the kinds of URL the application checks: dashboard and
// loopback addresses (most of them), relative references, international hosts, IP literals and
// heavily escaped paths. The baseline in the same run copies each input and lower-cases it, so
// that figures taken on a busy machine can be compared by their ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/url/url.h"

namespace {

struct Kind {
  const char* name;
  std::vector<std::string> inputs;
  const char* base = nullptr;
};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> all = {
      {"ASCII absolute",
       {"https://app.velmot.dev/", "https://staging.velmot.dev/settings/devices?tab=2#top",
        "http://localhost:51050/session", "http://localhost:51052/resize/3f2a9c1e", "ws://localhost:51051/ws",
        "https://APP.Velmot.dev:443/a/b/../c", "mailto:support@velmot.dev", "http://localhost:3000/"}},
      {"relative to a base",
       {"../x/y", "/session", "?q=1", "#frag", "//other.example/p", "a/./b/%2E%2E/c"},
       "https://app.velmot.dev/machines/42/overview"},
      {"international host",
       {"https://b\xC3\xBC"
        "cher.de/",
        "https://xn--bcher-kva.de/x", "https://\xEF\xBC\xA7\xEF\xBC\xAF.com/", "https://fa\xC3\x9F.de/",
        "https://\xCE\xB5\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1.gr/",
        "https://\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84/"}},
      {"IP literal",
       {"http://127.0.0.1:51050/", "http://0x7f.1/", "http://[::1]:51050/ws",
        "http://[2001:db8::ff00:42:8329]/"}},
      {"escaped path and query",
       {"https://app.velmot.dev/a b/%zz/\xC3\xA9t\xC3\xA9/{x}/^y?q=a b&r='\"#f g`",
        "https://app.velmot.dev/" + std::string(200, 'p') + "?" + std::string(200, 'q')}},
  };
  return all;
}

// The best of five short runs: on a machine shared with other work the fastest run is the one
// least disturbed, and so the steadiest figure.
template <class F>
double per_second(size_t inputs_per_round, F&& round) {
  using clock = std::chrono::steady_clock;
  double best = 0;
  for (int run = 0; run < 5; ++run) {
    long parses = 0;
    const auto start = clock::now();
    auto now = start;
    do {
      for (int i = 0; i < 50; ++i) round();
      parses += 50 * static_cast<long>(inputs_per_round);
      now = clock::now();
    } while (now - start < std::chrono::milliseconds(200));
    best = std::max(best, parses / std::chrono::duration<double>(now - start).count());
  }
  return best;
}

}  // namespace

int main() {
  volatile size_t sink = 0;
  std::vector<std::string> every;
  for (const auto& k : kinds()) every.insert(every.end(), k.inputs.begin(), k.inputs.end());

  const double baseline = per_second(every.size(), [&] {
    for (const auto& s : every) {
      std::string copy = s;
      for (char& c : copy) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c;
      sink = sink + copy.size();
    }
  });
  std::printf("%-26s %12.0f /s\n", "baseline: copy+lower", baseline);

  double mixed_rounds = 0;
  for (const auto& k : kinds()) {
    std::optional<url::Url> base;
    if (k.base) base = *url::parse(k.base);
    for (const auto& s : k.inputs) {
      if (!url::parse(s, base ? &*base : nullptr)) {
        std::fprintf(stderr, "does not parse: %s\n", s.c_str());
        return 1;
      }
    }
    const double rate = per_second(k.inputs.size(), [&] {
      for (const auto& s : k.inputs) sink = sink + url::parse(s, base ? &*base : nullptr)->path.size();
    });
    mixed_rounds += k.inputs.size() / rate;
    std::printf("%-26s %12.0f parses/s   ratio to baseline %.4f\n", k.name, rate, rate / baseline);
  }
  const double mixed = every.size() / mixed_rounds;
  std::printf("%-26s %12.0f parses/s   ratio to baseline %.4f\n", "all kinds, one of each", mixed,
              mixed / baseline);
  return 0;
}
