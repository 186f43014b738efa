#include <fmt/format.h>

#include "platform/common/utf8.h"
#include "platform/process/process.h"
#include "src/commands/install.h"

namespace commands::install {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(feed == std::string_view::npos ? text.size() : feed + 1);
  }
  return lines;
}

vel::Status update_velmot_beta(const std::filesystem::path& tool, const Emit& emit) {
  auto output = [&](std::string_view line) {
    if (emit) emit("install://output", {{"line", line}});
  };
  output("Running: velmot update beta");
  // Both streams are collected whole, read at the same time so that neither can stall the
  // tool, and relayed only once it has ended: standard output first.
  auto run = process::run({.program = tool, .args = {"update", "beta"}});
  if (!run) return vel::fail("Failed to run velmot update beta: " + run.error().message);
  const std::string out = vel::utf8_lossy(run->out);
  const std::string err = vel::utf8_lossy(run->err);
  for (std::string_view line : split_lines(out)) output(line);
  for (std::string_view line : split_lines(err)) {
    if (!line.empty()) output(line);
  }
  const bool success = run->success();
  if (emit) emit("install://done", {{"success", success}});
  if (success) return vel::ok();
  return vel::fail(fmt::format("velmot update beta failed: {}", vel::trim_unicode_whitespace(err)));
}

}  // namespace commands::install
