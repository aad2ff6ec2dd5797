#include "tolvekio/usb/usbsysfs.h"

#include <climits>

#include <unistd.h>

namespace tolvekio {

std::string usbInterfaceDriver(uint8_t bus, const std::vector<uint8_t>& ports, int configuration,
                               int interfaceNumber) {
    if (ports.empty())
        return {}; // a root hub has no interfaces of ours
    std::string name = std::to_string(bus) + "-";
    for (size_t i = 0; i < ports.size(); ++i)
        name += (i ? "." : "") + std::to_string(ports[i]);
    name += ":" + std::to_string(configuration) + "." + std::to_string(interfaceNumber);
    const std::string link = "/sys/bus/usb/devices/" + name + "/driver";
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0)
        return {};
    const std::string path(target, static_cast<size_t>(n));
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace tolvekio
