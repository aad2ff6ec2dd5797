#include "commands.h"

#include <cstdio>

int runBundleCommand(int, char**) {
    std::fprintf(stderr, "not yet\n");
    return 2;
}
