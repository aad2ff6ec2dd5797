#pragma once
// Maps a device's system type (the subtype plays no part) to its context.

#include "settings/devicecontext.h"

class DeviceContextFactory {
public:
    virtual ~DeviceContextFactory() = default;

    // A new context with a new configurator for 400, 202, 203, 210 and 18; empty for any other
    // type. Never throws of its own accord.
    std::shared_ptr<DeviceContext> create(int32_t systemType) const;
};
