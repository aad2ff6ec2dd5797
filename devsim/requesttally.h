#pragma once
// The kinds of request a simulated device tells apart, and the tally of those it received. The
// tally is part of the device's state file, so a test can prove what the tool sent (or did not:
// a dry run sends no write request) even after the simulator has stopped.

#include "tolvekio/bytereader.h"
#include "tolvekio/bytewriter.h"

#include <cstdint>
#include <map>
#include <string>

namespace devsim {

// One kind of request of a device's command set: its name, its command byte and the sub-command
// that tells it apart (-1: any), and whether it changes what the device stores or runs.
struct RequestKind {
    const char* name;
    int command;
    int sub;
    bool writes;
};

// The name of requests no kind of the device matches.
constexpr const char* kOtherRequest = "other";

// Requests received since a device's state was made, by kind.
struct RequestTally {
    std::map<std::string, uint64_t> byKind;
    uint64_t total = 0;
    uint64_t writes = 0; // requests of kinds that change what the device stores or runs

    // Counts one request; `kind` is null for a request of no known kind.
    void count(const RequestKind* kind);
    uint64_t of(const std::string& kind) const;
    // "12 requests, 0 writes: features 1, identify 1, ..." (kinds in name order).
    std::string text() const;
    bool operator==(const RequestTally& other) const;
};

// The tally as a state-file field and back. readTally throws StateFileException for a tally
// whose counts do not add up or whose names are out of bounds.
void writeTally(tolvekio::ByteWriter& w, const RequestTally& tally);
RequestTally readTally(tolvekio::ByteReader& r);

} // namespace devsim
