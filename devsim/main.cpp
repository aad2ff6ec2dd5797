#include "devsim/commandoptions.h"
#include "devsim/commands.h"
#include "log/product.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    // As the other two programs answer it, whatever else the command line holds.
    if (devsim::asksFor(devsim::argumentsOf(argc, argv), {"--version"})) {
        std::printf("tolvek-devsim %s\n", product::kVersion);
        return devsim::kExitOk;
    }
    if (argc > 1 && std::strcmp(argv[1], "bundle") == 0)
        return runBundleCommand(argc - 1, argv + 1);
    return devsim::runServeCommands({devsim::bootloaderCommand(), devsim::rpuCommand()}, argc, argv);
}
