#include "station/unitlock.h"

#include "log/product.h"
#include "tolvekio/deviceaddress.h"
#include "tolvekio/posix/posixuartlinemanager.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace station {

namespace {

constexpr const char* kStationLockFolder = "/run/lock";

// What the address reaches: a COM port's device (links resolved), else the address itself.
std::string unitOf(const std::string& address) {
    const std::optional<tolvekio::DeviceAddress> parsed = tolvekio::DeviceAddress::parse(address);
    if (!parsed)
        return address;
    if (parsed->scheme() == tolvekio::DeviceAddress::Scheme::Uart) {
        const std::string device =
            tolvekio::PosixUartLineManager(product::comLinkDirectory()).devicePathFor(parsed->comPort());
        char resolved[PATH_MAX];
        if (!device.empty() && ::realpath(device.c_str(), resolved))
            return resolved;
    }
    std::string line = parsed->lineAddress();
    for (char& c : line)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return line;
}

// The folders a lock may be kept in, the first that takes it first. The station's lock folder comes
// first: every user's processes meet there (a per-user runtime folder would let two operators write
// one unit), and asking Qt for the runtime folder prints a warning wherever the session has none.
std::vector<std::string> lockFolders() {
    std::vector<std::string> folders{kStationLockFolder};
    if (::access(kStationLockFolder, W_OK | X_OK) != 0) {
        const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
        if (!runtime.isEmpty())
            folders.insert(folders.begin(), QFile::encodeName(runtime).toStdString());
    }
    return folders;
}

// The holder's process id as it wrote it; 0 while it has not yet.
long holderOf(int fd) {
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    return n > 0 ? std::strtol(text, nullptr, 10) : 0;
}

} // namespace

std::string UnitLock::lockFileName(const std::string& address) {
    std::string name = unitOf(address);
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-')
            c = '_';
    return std::string(product::kApplicationName) + "-" + name + ".lock";
}

UnitLock::Attempt UnitLock::tryLock(const std::string& address) {
    Attempt attempt;
    const std::string name = lockFileName(address);
    std::string why;
    for (const std::string& folder : lockFolders()) {
        const std::string path = folder + "/" + name;
        // Read and write where the file is ours; a lock file another user made is still lockable to read.
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 && errno == EACCES)
            fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            why = "Unable to make the lock file " + path + ": " + std::strerror(errno);
            continue;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            if (::ftruncate(fd, 0) == 0) {
                const std::string pid = std::to_string(::getpid()) + "\n";
                if (::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
                    // Only the process id in the refusals of others is missing.
                }
            }
            attempt.lock.reset(new UnitLock(fd));
            return attempt;
        }
        const int error = errno;
        if (error != EWOULDBLOCK) {
            why = "Unable to lock " + path + ": " + std::strerror(error);
            ::close(fd);
            continue;
        }
        // The holder writes its process id right after it took the lock: give it that moment.
        long pid = holderOf(fd);
        for (int i = 0; pid == 0 && i < 20; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            pid = holderOf(fd);
        }
        ::close(fd);
        attempt.busy = true;
        attempt.text = address + " is being upgraded by another " + product::kApplicationName + " process" +
                       (pid > 0 ? " (pid " + std::to_string(pid) + ")" : std::string());
        return attempt;
    }
    attempt.text = why;
    return attempt;
}

UnitLock::~UnitLock() {
    // Closing releases the lock; the next holder writes its own id over this one's.
    ::close(m_fd);
}

} // namespace station
