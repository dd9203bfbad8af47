/*
 * Writes the text to a temporary file, feeds it to promtool and turns any output or nonzero exit
 * into a message.
 */
#include "support/promtool.h"

#include "support/process.h"

namespace krv::test {

std::string PromtoolComplaints(const std::string& text) {
  const std::string promtool = FindOnPath("promtool");
  if (promtool.empty()) return "promtool (Debian's prometheus package) is not installed";
  TempDir dir;
  const std::string path = dir.File("metrics.txt");
  WriteFile(path, text);
  // The shell supplies the redirection, since RunProgram gives its child an empty input. Passing
  // both paths as arguments keeps them from being parsed as shell text, and exec lets the time
  // limit's kill reach promtool itself.
  const RunResult check =
      RunProgram("/bin/sh", {"-c", "exec \"$0\" check metrics < \"$1\"", promtool, path});
  if (check.status == 0 && check.out.empty() && check.err.empty()) return "";
  return "promtool exit " + std::to_string(check.status) + ": " + check.out + check.err;
}

}  // namespace krv::test
