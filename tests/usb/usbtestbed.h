#pragma once
// A USB bus emulated by umockdev, for the real libusb: each device appears in sysfs and under
// /dev/bus/usb, and an ioctl handler answers the usbfs requests libusb makes on it (claiming,
// detaching a kernel driver, configuration, bulk URBs to endpoint 0x02 and from 0x81, clearing a
// halt) as the kernel would. A device may have a simulated bootloader behind its bulk endpoints. The test
// executable must run under umockdev-wrapper (LD_PRELOAD of umockdev's library), and so must processes it
// starts that are to see the bus.

#include "devsim/bootloadersim.h"
#include "devsim/simserver.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;

namespace usbtest {

using Bytes = std::vector<uint8_t>;

class EmulatedUsbDevice {
public:
    ~EmulatedUsbDevice();

    // Bytes for the IN endpoint, as if the device had sent them.
    void inject(const Bytes& bytes);
    // While on, an IN transfer completes only when its buffer is full; a time-out ends it with what
    // had arrived.
    void setFillWholeBuffers(bool on);
    // The next transfer on `endpoint` ends with the kernel status -errnoValue.
    void failNextTransfer(uint8_t endpoint, int errnoValue);
    // Claiming the interface fails with errnoValue (0: it succeeds).
    void failClaim(int errnoValue);
    // After `transfers` more transfers on `endpoint` have completed, the endpoint halts (STALL):
    // every transfer on it ends with EPIPE until it has been cleared `clearsNeeded` times.
    void haltAfter(uint8_t endpoint, int transfers, int clearsNeeded = 1);
    // After `transfers` more OUT transfers have completed, the device is unplugged: every usbfs
    // request fails with ENODEV, and transfers under way end with it.
    void unplugAfter(int transfers);
    // While on, the OUT endpoint takes no bytes (the device NAKs): OUT transfers wait until libusb
    // cancels them.
    void setRefuseOut(bool on);
    // A kernel driver `driver` holds interface 0, as sysfs shows (a "driver" link). A detachable
    // one is let go by a disconnect-and-claim (and bound again when the interface is released);
    // one that is not makes the disconnect fail with EACCES, as for a program whose usbfs rights
    // were dropped. "usbfs" stands for another program that claimed the interface.
    void bindKernelDriver(const std::string& driver, bool detachable);

    // Every byte that arrived at the OUT endpoint, in order.
    Bytes received() const;
    // How many OUT transfers the device took.
    int outTransfers() const;
    // The buffer length of every IN transfer submitted.
    std::vector<uint32_t> inTransferLengths() const;
    // How often interface 0 was claimed and released.
    int claims() const;
    int releases() const;
    // Waits until an OUT transfer is held by setRefuseOut (true), or a minute has passed (false).
    bool waitForRefusedOut();
    // How often a halt of `endpoint` was cleared.
    int clearedHalts(uint8_t endpoint) const;
    // The kernel driver bound to interface 0 now; empty when none.
    std::string kernelDriver() const;
    // sysfs's name of the device ("1-2") and of its interface 0 ("1-2:1.0").
    std::string sysfsName() const;

    const std::shared_ptr<devsim::BootloaderSim> sim;
    const std::string devnode;

private:
    friend class UsbTestbed;
    struct Urb;
    struct Client;
    EmulatedUsbDevice(std::string devnode, std::string sysfsName, std::shared_ptr<devsim::BootloaderSim> sim);
    static int onIoctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, void* self);
    static void onVanished(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, void* self);
    int handle(UMockdevIoctlClient* client);
    // Completes waiting IN URBs from the bytes at hand. Called with the lock held.
    void serveInLocked();
    void finishLocked(Client& client, Urb urb, int status);
    // Counts a completed transfer on `endpoint` towards an armed halt or unplug.
    void countTransferLocked(uint8_t endpoint);
    // Ends every transfer under way with ENODEV.
    void unplugLocked();
    // Makes sysfs show the bound kernel driver (or none).
    void showDriverLocked();

    UMockdevIoctlBase* m_handler = nullptr;
    std::unique_ptr<devsim::SimServer> m_server;
    std::unique_ptr<tolvekio::IoLine> m_deviceSide;

    mutable std::mutex m_lock;
    std::condition_variable m_outRefused;
    std::map<UMockdevIoctlClient*, std::unique_ptr<Client>> m_clients;
    Bytes m_inbound;
    Bytes m_received;
    std::vector<uint32_t> m_inLengths;
    std::map<uint8_t, int> m_failNext;
    int m_claimErrno = 0;
    bool m_fillWhole = false;
    int m_claims = 0;
    int m_releases = 0;
    struct Halt {
        int transfersBefore = -1; // -1: not armed
        int clearsNeeded = 0;     // > 0 while halted
        int cleared = 0;
        int clearsOnceHalted = 0;
    };
    std::map<uint8_t, Halt> m_halts;
    int m_unplugAfter = -1;
    int m_outTransfers = 0;
    bool m_unplugged = false;
    bool m_refuseOut = false;
    std::string m_kernelDriver;   // bound now
    std::string m_detachedDriver; // let go for a claim, bound again on release
    bool m_driverDetachable = true;
    UMockdevTestbed* m_testbed = nullptr; // the bus the device is plugged into
    std::string m_sysfsName;
    std::string m_interfaceDir; // the interface's folder in the emulated sysfs, once it has one
};

class UsbTestbed {
public:
    // An empty bus. Fails the test (and stays empty) when not run under umockdev-wrapper.
    UsbTestbed();
    ~UsbTestbed();
    UsbTestbed(const UsbTestbed&) = delete;
    UsbTestbed& operator=(const UsbTestbed&) = delete;

    // Whether this process runs with umockdev's library preloaded.
    static bool inMockEnvironment();

    // Plugs a device in after those already there (libusb lists them in that order). With a
    // simulated bootloader, bulk OUT bytes go to it and its answers come from the IN endpoint.
    EmulatedUsbDevice& add(uint16_t vendor, uint16_t product,
                           std::shared_ptr<devsim::BootloaderSim> sim = nullptr);

private:
    UMockdevTestbed* m_testbed = nullptr;
    std::vector<std::unique_ptr<EmulatedUsbDevice>> m_devices;
};

} // namespace usbtest
