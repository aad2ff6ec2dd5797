#pragma once
// The libusb-1.0 calls the USB line uses, as one table. libusb is linked, so the table holds the
// library's own functions; tests may put functions of their own in any slot.

#include <libusb.h>

namespace tolvekio {

struct LibUsbEntryPoints {
    decltype(&::libusb_init) init = nullptr;
    decltype(&::libusb_exit) exit = nullptr;
    decltype(&::libusb_get_device_list) getDeviceList = nullptr;
    decltype(&::libusb_get_device_descriptor) getDeviceDescriptor = nullptr;
    decltype(&::libusb_free_device_list) freeDeviceList = nullptr;
    decltype(&::libusb_open) open = nullptr;
    decltype(&::libusb_close) close = nullptr;
    decltype(&::libusb_get_configuration) getConfiguration = nullptr;
    decltype(&::libusb_set_configuration) setConfiguration = nullptr;
    decltype(&::libusb_claim_interface) claimInterface = nullptr;
    decltype(&::libusb_release_interface) releaseInterface = nullptr;
    decltype(&::libusb_bulk_transfer) bulkTransfer = nullptr;
    decltype(&::libusb_error_name) errorName = nullptr;
    decltype(&::libusb_reset_device) resetDevice = nullptr;
    // Where the device sits, for texts that must tell two devices with the same ids apart.
    decltype(&::libusb_get_bus_number) getBusNumber = nullptr;
    decltype(&::libusb_get_port_numbers) getPortNumbers = nullptr;
    // A kernel driver bound to the interface is detached on claiming, and bound again on release.
    decltype(&::libusb_set_auto_detach_kernel_driver) setAutoDetachKernelDriver = nullptr;
    // Lifts a halt (a STALL) of one endpoint.
    decltype(&::libusb_clear_halt) clearHalt = nullptr;
    // An error code in words ("Input/Output Error").
    decltype(&::libusb_strerror) strError = nullptr;

    // The linked library's functions in every slot.
    static LibUsbEntryPoints linked() {
        LibUsbEntryPoints api;
        api.init = &::libusb_init;
        api.exit = &::libusb_exit;
        api.getDeviceList = &::libusb_get_device_list;
        api.getDeviceDescriptor = &::libusb_get_device_descriptor;
        api.freeDeviceList = &::libusb_free_device_list;
        api.open = &::libusb_open;
        api.close = &::libusb_close;
        api.getConfiguration = &::libusb_get_configuration;
        api.setConfiguration = &::libusb_set_configuration;
        api.claimInterface = &::libusb_claim_interface;
        api.releaseInterface = &::libusb_release_interface;
        api.bulkTransfer = &::libusb_bulk_transfer;
        api.errorName = &::libusb_error_name;
        api.resetDevice = &::libusb_reset_device;
        api.getBusNumber = &::libusb_get_bus_number;
        api.getPortNumbers = &::libusb_get_port_numbers;
        api.setAutoDetachKernelDriver = &::libusb_set_auto_detach_kernel_driver;
        api.clearHalt = &::libusb_clear_halt;
        api.strError = &::libusb_strerror;
        return api;
    }

    // Whether every slot is filled.
    bool complete() const {
        return init && exit && getDeviceList && getDeviceDescriptor && freeDeviceList && open && close &&
               getConfiguration && setConfiguration && claimInterface && releaseInterface && bulkTransfer &&
               errorName && resetDevice && getBusNumber && getPortNumbers && setAutoDetachKernelDriver &&
               clearHalt && strError;
    }
};

} // namespace tolvekio
