#pragma once
// One writer per unit on a station: an advisory lock per unit (flock on a lock file in the station's
// /run/lock, else the user's runtime folder) that every command writing to a unit takes before it opens the
// line, and holds until it ends. A second writer is refused at once, with the first one's process
// id; the kernel drops the lock of a process that ends in any way.
//
// The unit is what the address reaches: a COM port is locked as the device it maps to (so two names
// for one port are one unit), other addresses as the line manager opens them.

#include <memory>
#include <string>

namespace station {

class UnitLock {
public:
    struct Attempt {
        std::unique_ptr<UnitLock> lock; // held while it lives
        bool busy = false;              // another process holds it: `text` is the operator's refusal
        // Busy: "uart://COM3 is being upgraded by another tolvek-upgrade process (pid N)". Neither
        // held nor busy: why no lock could be taken at all (no folder to keep it in); the caller
        // goes on without one and says so.
        std::string text;
    };

    // Takes the lock of the unit at `address` (a line address: uart://COM3, tlmx://HOST:PORT, ...)
    // without waiting. Blocks on the file system only.
    static Attempt tryLock(const std::string& address);

    // The name of the unit's lock file, without its folder.
    static std::string lockFileName(const std::string& address);

    ~UnitLock();
    UnitLock(const UnitLock&) = delete;
    UnitLock& operator=(const UnitLock&) = delete;

private:
    explicit UnitLock(int fd) : m_fd(fd) {}
    int m_fd;
};

} // namespace station
