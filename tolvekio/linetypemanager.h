#pragma once
// One transport's knowledge of addresses: lists attached devices, opens addresses it accepts.

#include "tolvekio/ioline.h"

#include <memory>
#include <string>
#include <vector>

namespace tolvekio {

class LineTypeManager {
public:
    virtual ~LineTypeManager() = default;

    // Whether the transport is usable (its run-time library loaded). Called once, at registration.
    virtual bool init() = 0;

    // Addresses of this transport's devices attached now. Never throws for a missing device;
    // returns what it found so far when enumeration fails.
    virtual std::vector<std::string> listAddresses() = 0;

    // A newly created, open line for `address`, or empty when the address is not this transport's
    // or the device cannot be opened. Blocks for the open.
    virtual std::unique_ptr<IoLine> create(const std::string& address) = 0;

    // Whether this transport wants to see addresses of `scheme`.
    virtual bool handles(const std::string& scheme) = 0;

    // What create() returns, and why there is no line.
    struct Creation {
        std::unique_ptr<IoLine> line;
        // Why this transport could not open the address, in the operator's words ("connection
        // refused by 10.0.0.5:5513", "no such port COM3: /dev/ttyS2 does not exist"). Empty when a
        // line was created, or when the address is not this transport's.
        std::string failure;
    };

    // create() with the reason of a failure. Blocks for the open; throws what create() throws.
    // A transport that cannot tell leaves the reason empty (the default).
    virtual Creation tryCreate(const std::string& address) { return {create(address), std::string()}; }
};

} // namespace tolvekio
