/*
 * Builds the "NN.name" form, zero-padding the type code to at least two digits.
 */
#include "storage/placement.h"

#include <cstdio>

std::string typedFileName(int32_t typeCode, const std::string& name) {
    char number[16];
    std::snprintf(number, sizeof number, "%02d", static_cast<int>(typeCode));
    return std::string(number) + "." + name;
}
