#include "commands.h"

#include <cstdio>

int runBootloaderCommand(int, char**) {
    std::fprintf(stderr, "not yet\n");
    return 2;
}
