#pragma once
// The commands of tolvek-devsim; each side of the simulator provides its own.

#include "devsim/simcommand.h"

namespace devsim {

// tolvek-devsim [--model N] [--tcp HOST:PORT] [--com N --com-dir DIR] ...: a bootloader.
ServeCommand bootloaderCommand();
// tolvek-devsim --rpu HOST:PORT [--model N] ...: a running device's remote-programming service.
ServeCommand rpuCommand();

} // namespace devsim

// tolvek-devsim bundle ...: makes a .fw file from image files. argv[0] is "bundle". Returns the
// exit status.
int runBundleCommand(int argc, char** argv);
