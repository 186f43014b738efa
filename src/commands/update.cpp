#include <fmt/format.h>

#include "platform/common/utf8.h"
#include "platform/process/process.h"
#include "src/commands/install.h"

namespace commands::install {

vel::Status update_velmot_beta(const std::filesystem::path& tool, const Emit& emit) {
  auto output = [&](std::string_view line) {
    if (emit) emit(kOutputEvent, {{"line", line}});
  };
  output("Running: velmot update beta");
  // Both streams are collected whole, read at the same time so that neither can stall the
  // tool, and relayed only once it has ended: standard output first.
  // The tool may ask its user something: it reads the application's own standard input.
  const process::Command command{.program = tool, .args = {"update", "beta"}, .inherit_input = true};
  auto child = process::spawn(command);
  if (!child) return vel::fail("Failed to run velmot update beta: " + child.error().message);
  auto run = process::collect(std::move(*child));
  if (!run) return vel::fail("Failed to wait for velmot update: " + run.error().message);
  const std::string out = vel::utf8_lossy(run->out);
  const std::string err = vel::utf8_lossy(run->err);
  for (std::string_view line : vel::split_lines(out)) output(line);
  for (std::string_view line : vel::split_lines(err)) {
    if (!line.empty()) output(line);
  }
  const bool success = run->success();
  if (emit) emit(kDoneEvent, {{"success", success}});
  if (success) return vel::ok();
  return vel::fail(fmt::format("velmot update beta failed: {}", vel::trim_unicode_whitespace(err)));
}

}  // namespace commands::install
