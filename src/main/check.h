// The dry run of --check: everything a start would check, without serving.
// The accounts file is read (never written), the page file loaded, the UDP
// and HTTP addresses bound for a moment and released; the settings in
// effect are printed on standard output, each fault on standard error.
//
// Returns the status a start with the same settings would end with: 0 when
// it would serve, 2 for an unusable --bind address, 1 for a socket, bind or
// accounts fault. The caller has already parsed the command line.
#pragma once

#include "main/args.h"

namespace krv {

int RunCheck(const Settings& settings);

}  // namespace krv
