#pragma once
// The sub-commands of tolvek-devsim; each side of the simulator provides its own.

// tolvek-devsim [--model N] [--tcp HOST:PORT] [--com N --com-dir DIR] ...: a bootloader.
int runBootloaderCommand(int argc, char** argv);
// tolvek-devsim --model N --rpu HOST:PORT ...: a running device's remote-programming service.
int runRpuCommand(int argc, char** argv);
// tolvek-devsim bundle ...: makes a .fw file from image files. argv[0] is "bundle".
int runBundleCommand(int argc, char** argv);
