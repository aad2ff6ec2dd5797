#pragma once

#include "tolvekio/linetypemanager.h"

#include <string>

namespace tolvekio {

// Opens "uart://COMn". A COMn link in the per-user folder names the device for port n; without
// one, COM1-32 are ttyS0-31, COM33-64 ttyUSB0-31 and COM65-96 ttyACM0-31 in the device folder.
class PosixUartLineManager : public LineTypeManager {
public:
    explicit PosixUartLineManager(std::string comLinkDir, std::string devDir = "/dev");

    bool init() override { return true; }
    // "uart://COMn" for each port that exists and is backed by a device, links first taken into
    // account; ordered by port number.
    std::vector<std::string> listAddresses() override;
    std::unique_ptr<IoLine> create(const std::string& address) override;
    bool handles(const std::string& scheme) override { return scheme == "uart"; }
    // Why a port cannot be opened: no such port (and the device it maps to), no permission on the
    // device (and the group that has it), in use, not a serial port.
    Creation tryCreate(const std::string& address) override;

    // The device path for COM port `port`, or empty when no device is known for it.
    std::string devicePathFor(int32_t port) const;

private:
    // Why a port without a link and outside the fixed ranges cannot be opened.
    std::string noKnownDeviceText(int32_t port) const;
    bool isBackedByDevice(const std::string& path) const;

    std::string m_comLinkDir;
    std::string m_devDir;
};

} // namespace tolvekio
