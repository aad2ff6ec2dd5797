#include "tolvekio/posix/posixuartlinemanager.h"

#include "tolvekio/deviceaddress.h"
#include "tolvekio/posix/posixuartline.h"

#include <boost/format.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/regex.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <map>
#include <memory>

namespace tolvekio {

namespace {

struct DeviceRange {
    int32_t firstPort;
    const char* prefix;
};
// COM1-32, COM33-64, COM65-96: the numbering Linux users know from running Windows tools.
constexpr DeviceRange kRanges[] = {{1, "ttyS"}, {33, "ttyUSB"}, {65, "ttyACM"}};
constexpr int32_t kPortsPerRange = 32;

// The pattern allows no leading zero, so a link named COM07 is ignored. A number too large for
// int32_t makes the conversion return false instead of throwing.
bool parsePortName(const std::string& name, int32_t& port) {
    static const boost::regex pattern("COM([1-9]\\d*)");
    boost::smatch m;
    return boost::regex_match(name, m, pattern) && boost::conversion::try_lexical_convert(m[1].str(), port);
}

} // namespace

PosixUartLineManager::PosixUartLineManager(std::string comLinkDir, std::string devDir)
    : m_comLinkDir(std::move(comLinkDir)), m_devDir(std::move(devDir)) {}

std::string PosixUartLineManager::devicePathFor(int32_t port) const {
    if (port < 1 || port > kUartMaxPort)
        return std::string();
    const std::string link = m_comLinkDir + "/COM" + std::to_string(port);
    struct stat st {};
    // lstat looks at the link itself, so a dangling link still claims its port rather than falling
    // back to the table.
    if (!m_comLinkDir.empty() && ::lstat(link.c_str(), &st) == 0)
        return link;
    for (const auto& range : kRanges) {
        // Port 34 falls in the range starting at 33, so it becomes ttyUSB with index 34 - 33 = 1.
        if (port >= range.firstPort && port < range.firstPort + kPortsPerRange)
            return (boost::format("%s/%s%d") % m_devDir % range.prefix % (port - range.firstPort)).str();
    }
    return std::string();
}

std::string PosixUartLineManager::noKnownDeviceText(int32_t port) const {
    std::string ranges;
    for (size_t i = 0; i < std::size(kRanges); ++i) {
        const DeviceRange& range = kRanges[i];
        ranges += (i == 0                        ? ""
                   : i + 1 == std::size(kRanges) ? " and "
                                                 : ", ") +
                  m_devDir + "/" + range.prefix + "0-" + std::to_string(kPortsPerRange - 1);
    }
    // The last range must also hold the highest ports, since the upper bound in the text comes
    // from it: 65 + 32 - 1 = 96.
    const DeviceRange& last = kRanges[std::size(kRanges) - 1];
    std::string text = "no such port COM" + std::to_string(port) +
                       ": no device is known for it (COM1 to COM" +
                       std::to_string(last.firstPort + kPortsPerRange - 1) + " are " + ranges;
    if (!m_comLinkDir.empty())
        text += "; a link named COM" + std::to_string(port) + " in " + m_comLinkDir + " adds a port";
    return text + ")";
}

bool PosixUartLineManager::isBackedByDevice(const std::string& path) const {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    // Every machine has ttyS0-31 nodes; only those with a UART behind them count.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    const std::string target = real ? real.get() : path;
    // The check needs the resolved name, because a link called COM5 does not show that it leads to
    // a ttyS node. Without a slash, rfind gives npos, and adding 1 wraps to 0, which keeps the
    // whole string.
    const std::string base = target.substr(target.rfind('/') + 1);
    if (base.rfind("ttyS", 0) != 0)
        return true;
    // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the port from
    // becoming the controlling terminal. A ttyS port this process may not open counts as not
    // backed.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    serial_struct info{};
    const bool backed = ::ioctl(fd, TIOCGSERIAL, &info) == 0 && info.type != PORT_UNKNOWN;
    ::close(fd);
    return backed;
}

std::vector<std::string> PosixUartLineManager::listAddresses() {
    // Keyed by number, so COM9 sorts before COM10 and a port found by both passes appears once.
    std::map<int32_t, std::string> found;
    for (const auto& range : kRanges) {
        for (int32_t i = 0; i < kPortsPerRange; ++i) {
            const int32_t port = range.firstPort + i;
            const std::string path = devicePathFor(port);
            if (isBackedByDevice(path))
                found[port] = "uart://COM" + std::to_string(port);
        }
    }
    // This pass adds linked ports outside the table, such as COM120. An unreadable folder just
    // leaves the first pass's result.
    if (DIR* dir = m_comLinkDir.empty() ? nullptr : ::opendir(m_comLinkDir.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            int32_t port = 0;
            if (!parsePortName(entry->d_name, port) || port > kUartMaxPort)
                continue;
            // A link overrides the fixed mapping, so a dangling one hides that port.
            if (isBackedByDevice(m_comLinkDir + "/" + entry->d_name))
                found[port] = "uart://COM" + std::to_string(port);
            else
                found.erase(port);
        }
        ::closedir(dir);
    }
    std::vector<std::string> out;
    for (const auto& entry : found)
        out.push_back(entry.second);
    return out;
}

std::unique_ptr<IoLine> PosixUartLineManager::create(const std::string& address) {
    return tryCreate(address).line;
}

LineTypeManager::Creation PosixUartLineManager::tryCreate(const std::string& address) {
    static const boost::regex pattern("uart://COM(\\d+)");
    boost::smatch match;
    Creation result;
    int32_t port = 0;
    // The pattern lets COM0 and leading zeros through, so the range is checked on the converted
    // number.
    if (!boost::regex_match(address, match, pattern) ||
        !boost::conversion::try_lexical_convert(match[1].str(), port) || port < 1 || port > kUartMaxPort) {
        result.failure = DeviceAddress::invalidText(address);
        return result;
    }
    const std::string path = devicePathFor(port);
    if (path.empty()) {
        result.failure = noKnownDeviceText(port);
        return result;
    }
    auto line = std::make_unique<PosixUartLine>();
    if (!line->open(port, path)) {
        result.failure = line->openFailure();
        return result;
    }
    result.line = std::move(line);
    return result;
}

} // namespace tolvekio
