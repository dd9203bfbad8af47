// The exposition format's own checker on a metrics text: Debian's
// prometheus package's promtool, run on a file of the text.
#pragma once

#include <string>

namespace krv::test {

// What "promtool check metrics" says about the text: empty when it accepts
// it whole; otherwise its complaints, or why it could not run.
std::string PromtoolComplaints(const std::string& text);

}  // namespace krv::test
