/*
 * Runs the bundle command when argv[1] says so, otherwise serves a simulated device.
 */
#include "devsim/commands.h"

#include <cstring>

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "bundle") == 0)
        return runBundleCommand(argc - 1, argv + 1);
    return devsim::runServeCommands({devsim::bootloaderCommand(), devsim::rpuCommand()}, argc, argv);
}
