#include "commands.h"

#include <cstdio>

int runRpuCommand(int, char**) {
    std::fprintf(stderr, "not yet\n");
    return 2;
}
