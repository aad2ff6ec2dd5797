/*
 * Counts a device's requests by kind name and carries the counts through the state file. The grand
 * total is not stored: writing saves the per-kind counts and the write count, and reading adds the
 * kinds up again. Field order must therefore stay the same in both directions.
 */
#include "devsim/requesttally.h"

#include "devsim/simfileio.h"
#include "devsim/simstate.h"

namespace devsim {

namespace {

// Bounds a state file's tally: a device knows a few dozen kinds with short names.
constexpr uint32_t kMaxKinds = 256;
constexpr uint32_t kMaxKindNameBytes = 64;

void writeU64(tolvekio::ByteWriter& w, uint64_t v) {
    w.writeU32(static_cast<uint32_t>(v));
    w.writeU32(static_cast<uint32_t>(v >> 32));
}

// The low word is read in a statement of its own: operands of | have no fixed evaluation order,
// and both reads advance the reader.
uint64_t readU64(tolvekio::ByteReader& r) {
    const uint64_t low = r.readU32();
    return low | static_cast<uint64_t>(r.readU32()) << 32;
}

} // namespace

void RequestTally::count(const RequestKind* kind) {
    // A name not seen before starts at 0, so its first request creates the entry.
    ++byKind[kind ? kind->name : kOtherRequest];
    ++total;
    if (kind && kind->writes)
        ++writes;
}

uint64_t RequestTally::of(const std::string& kind) const {
    const auto it = byKind.find(kind);
    return it == byKind.end() ? 0 : it->second;
}

std::string RequestTally::text() const {
    std::string out = std::to_string(total) + (total == 1 ? " request, " : " requests, ") +
                      std::to_string(writes) + (writes == 1 ? " write" : " writes");
    // The first kind follows a colon, later ones a comma; with no kinds the text ends after the
    // writes.
    const char* separator = ": ";
    for (const auto& kv : byKind) {
        out += separator + kv.first + " " + std::to_string(kv.second);
        separator = ", ";
    }
    return out;
}

bool RequestTally::operator==(const RequestTally& o) const {
    return byKind == o.byKind && total == o.total && writes == o.writes;
}

void writeTally(tolvekio::ByteWriter& w, const RequestTally& tally) {
    w.writeU32(static_cast<uint32_t>(tally.byKind.size()));
    for (const auto& kv : tally.byKind) {
        writeString(w, kv.first);
        writeU64(w, kv.second);
    }
    writeU64(w, tally.writes);
}

RequestTally readTally(tolvekio::ByteReader& r) {
    RequestTally tally;
    const uint32_t kinds = r.readU32();
    if (kinds > kMaxKinds)
        throw StateFileException("state file: too many request kinds");
    for (uint32_t i = 0; i < kinds; ++i) {
        const std::vector<uint8_t> name = readBlob(r, kMaxKindNameBytes, "a request kind's name");
        const uint64_t n = readU64(r);
        if (!tally.byKind.emplace(std::string(name.begin(), name.end()), n).second)
            throw StateFileException("state file: a request kind is counted twice");
        // Unsigned addition wraps, so a sum below the old total means overflow: 2 added to 2^64 -
        // 1 gives 1.
        if (tally.total + n < tally.total)
            throw StateFileException("state file: request counts out of range");
        tally.total += n;
    }
    tally.writes = readU64(r);
    if (tally.writes > tally.total)
        throw StateFileException("state file: more write requests than requests");
    return tally;
}

} // namespace devsim
