#pragma once
// Where a file would go on a file system, worked out before anything is written. The file system
// that made a placement is the one that carries it out (Filesystem::write), so what a plan says
// and what a run does are the same decision.

#include "storage/fileentry.h"

#include <cstdint>
#include <string>

struct Placement {
    enum class Action {
        None,    // it cannot be written (see `problem`)
        Add,     // a new file
        Replace, // over the listed file `replaced`
        Remove,  // the listed file `replaced` is removed; nothing is written in its place
    };
    // Why it cannot be written, for callers that word it themselves; `why` is the file system's text.
    enum class Problem {
        None,
        NotWritable, // the kind would never list it, or the medium cannot be written at all
        NotOpen,     // a new file needs the file system's header, which did not open
        NoEntry,     // the table has no free entry
        NoRoom,      // `neededBytes` exceed `roomBytes`
        Damaged,     // the table describes the file where it cannot lie
        Geometry,    // the medium's geometry cannot hold the file system
    };

    Action action = Action::None;
    Problem problem = Problem::None;
    std::string why;        // the text the write would throw; empty when it can be written
    std::string storedName; // the name the medium keeps
    int32_t typeCode = 0;   // the type the file is listed with afterwards
    uint64_t sizeBytes = 0;
    FileEntry replaced;       // with Replace: the file as listed before
    uint64_t roomBytes = 0;   // room for the file there
    uint64_t neededBytes = 0; // what the file system takes for it (reservations, whole blocks)

    // Where exactly, for the file system that made it: the entry (SFS: AT block << 16 | index) and,
    // for a new SFS file, its run of blocks.
    uint32_t numId = 0;
    uint64_t firstBlock = 0;
    uint64_t blocks = 0;

    bool writable() const { return problem == Problem::None; }
};

// The name the upgrade gives a new file of type `typeCode`: "NN.name", which an SFS reads back as
// type NN and name "name", and the single-file kinds keep as it is.
std::string typedFileName(int32_t typeCode, const std::string& name);
