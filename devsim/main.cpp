#include "devsim/commands.h"

#include <cstring>

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "bundle") == 0)
        return runBundleCommand(argc - 1, argv + 1);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rpu") == 0)
            return runRpuCommand(argc, argv);
    }
    return runBootloaderCommand(argc, argv);
}
