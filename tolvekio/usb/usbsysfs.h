#pragma once
// What sysfs tells about a USB device that libusb does not: which kernel driver holds an interface.

#include <cstdint>
#include <string>
#include <vector>

namespace tolvekio {

// The name of the kernel driver bound to `interfaceNumber` of `configuration` of the device on
// `bus` at the port path `ports` (from the root hub down, as libusb_get_port_numbers gives it):
// the last part of the interface's "driver" link (/sys/bus/usb/devices/1-3:1.0/driver), "usbfs"
// when a program holds it through libusb. Empty when no driver is bound or sysfs cannot tell.
// Never throws; reads only sysfs.
std::string usbInterfaceDriver(uint8_t bus, const std::vector<uint8_t>& ports, int configuration,
                               int interfaceNumber);

} // namespace tolvekio
