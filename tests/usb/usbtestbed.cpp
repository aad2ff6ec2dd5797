/*
 * Emulates USB devices for tests by answering the usbdevfs ioctls that a program issues on a
 * mocked device node. UsbTestbed describes each device to umockdev and attaches its handler; the
 * handler's signals bring every request to handle(), which keeps separate URB queues for each open
 * file. Bytes sent to endpoint 0x02 are recorded and, if there is a simulator, written to it; its
 * answers, like injected bytes, queue in m_inbound until an IN URB on 0x81 takes them. Finished
 * URBs wait in a done queue until the client reaps them. Tests steer and inspect all this from
 * outside while requests come in, so one mutex guards the state, and the methods ending in Locked
 * expect it to be held already.
 */
#include "tests/usb/usbtestbed.h"

#include <gtest/gtest.h>
#include <umockdev.h>

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <utility>

namespace usbtest {

// Copying an Urb copies the two pointers without taking new references. An entry that moves from
// one queue to another therefore hands its references on, and release() must run once per URB, not
// once per copy.
struct EmulatedUsbDevice::Urb {
    gulong clientAddress = 0;          // the URB's address in the client, which DISCARDURB names
    UMockdevIoctlData* urb = nullptr;  // the client's usbdevfs_urb, synced back when reaped
    UMockdevIoctlData* data = nullptr; // its buffer
    usbdevfs_urb* fields() const { return reinterpret_cast<usbdevfs_urb*>(urb->data); }
    void release() {
        g_clear_object(&data);
        g_clear_object(&urb);
    }
};

// What one open file of the device has in flight.
struct EmulatedUsbDevice::Client {
    std::deque<Urb> waitingIn;  // IN URBs with no data yet
    std::deque<Urb> waitingOut; // OUT URBs the device has not taken
    std::deque<Urb> done;       // URBs to be reaped
    // Drops the references of URBs that were never reaped, whether the file was closed or the
    // whole device is being destroyed.
    ~Client() {
        for (Urb& u : waitingIn)
            u.release();
        for (Urb& u : waitingOut)
            u.release();
        for (Urb& u : done)
            u.release();
    }
};

// The simulator may be null. Then m_deviceSide stays empty, bytes sent out are only recorded, and
// input comes from inject() alone.
EmulatedUsbDevice::EmulatedUsbDevice(std::string node, std::string sysfsName,
                                     std::shared_ptr<devsim::BootloaderSim> device)
    : sim(std::move(device)), devnode(std::move(node)), m_sysfsName(std::move(sysfsName)) {
    if (sim) {
        m_server = std::make_unique<devsim::SimServer>(sim);
        m_deviceSide = m_server->connectInProcess();
    }
    m_handler = umockdev_ioctl_base_new();
    g_signal_connect(m_handler, "handle-ioctl", G_CALLBACK(&EmulatedUsbDevice::onIoctl), this);
    g_signal_connect(m_handler, "client-vanished", G_CALLBACK(&EmulatedUsbDevice::onVanished), this);
}

EmulatedUsbDevice::~EmulatedUsbDevice() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Destroying the clients releases the URB data they still hold, before this object gives
        // up its handler.
        m_clients.clear();
    }
    // The handler is reference counted and may outlive this object, while its signals carry a raw
    // pointer to it. Disconnecting them keeps a late signal from reaching a destroyed device.
    g_signal_handlers_disconnect_by_data(m_handler, this);
    g_object_unref(m_handler);
}

// Returning TRUE tells umockdev that the request is dealt with. handle() does so on each path,
// after completing the request exactly once.
int EmulatedUsbDevice::onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self) {
    return static_cast<EmulatedUsbDevice*>(self)->handle(client);
}

void EmulatedUsbDevice::onVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self) {
    auto* device = static_cast<EmulatedUsbDevice*>(self);
    std::lock_guard<std::mutex> guard(device->m_lock);
    device->m_clients.erase(client);
}

// Makes an URB reapable. A status is 0 or a negative errno, as the kernel reports it. The
// references pass to the done queue, so the caller must drop its own entry without releasing it.
void EmulatedUsbDevice::finishLocked(Client& client, Urb urb, int status) {
    urb.fields()->status = status;
    client.done.push_back(urb);
}

// Called once for each transfer that succeeded; failed and cancelled ones do not count. When the
// countdown set by haltAfter() reaches 0, the endpoint halts for the transfers that follow, and -1
// disarms the countdown so that it cannot fire twice.
void EmulatedUsbDevice::countTransferLocked(uint8_t endpoint) {
    Halt& halt = m_halts[endpoint];
    if (halt.transfersBefore > 0 && --halt.transfersBefore == 0) {
        halt.transfersBefore = -1;
        halt.clearsNeeded = halt.clearsOnceHalted;
    }
    if (endpoint == 0x02)
        ++m_outTransfers;
    // This comes after the URB was finished, so the transfer that triggers the unplugging still
    // reports success and can be reaped.
    if (endpoint == 0x02 && m_unplugAfter > 0 && --m_unplugAfter == 0)
        unplugLocked();
}

// Ends the URBs in flight with -ENODEV and leaves those already finished as they were. A client
// thus reaps its remaining URBs first and gets ENODEV from the reap call itself only when its done
// queue is empty.
void EmulatedUsbDevice::unplugLocked() {
    m_unplugged = true;
    m_unplugAfter = -1;
    for (auto& [id, client] : m_clients) {
        for (std::deque<Urb>* waiting : {&client->waitingIn, &client->waitingOut}) {
            for (Urb& u : *waiting)
                finishLocked(*client, u, -ENODEV);
            // The entries now belong to the done queue, so they are cleared without release().
            waiting->clear();
        }
    }
}

// Makes the interface's driver link in sysfs match m_kernelDriver. Until bindKernelDriver() has
// added the interface there is no directory to put it in, and nothing happens.
void EmulatedUsbDevice::showDriverLocked() {
    if (m_interfaceDir.empty())
        return;
    // The old link has to go first, because symlink() fails on an existing name. The six steps up
    // in the target lead from devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0 to the root of the
    // mocked sysfs.
    const std::string link = m_interfaceDir + "/driver";
    ::unlink(link.c_str());
    if (!m_kernelDriver.empty() &&
        ::symlink(("../../../../../../bus/usb/drivers/" + m_kernelDriver).c_str(), link.c_str()) != 0)
        ADD_FAILURE() << "cannot link " << link << ": " << std::strerror(errno);
}

// Hands queued input to waiting IN URBs, oldest first within a client. With 100 bytes queued and
// two 64-byte buffers, the first URB gets 64 and the second 36; if buffers are filled whole, the
// second keeps waiting until 64 bytes are there. It must run after anything that adds input or a
// waiting URB.
void EmulatedUsbDevice::serveInLocked() {
    for (auto& [id, client] : m_clients) {
        while (!client->waitingIn.empty() && !m_inbound.empty()) {
            Urb u = client->waitingIn.front();
            usbdevfs_urb* f = u.fields();
            const size_t room = static_cast<size_t>(f->buffer_length);
            if (m_fillWhole && m_inbound.size() < room)
                return;
            // A short transfer is a normal success: actual_length tells the client how much of the
            // buffer is valid.
            const size_t n = std::min(room, m_inbound.size());
            std::copy_n(m_inbound.begin(), n, u.data->data);
            m_inbound.erase(m_inbound.begin(), m_inbound.begin() + static_cast<std::ptrdiff_t>(n));
            f->actual_length = static_cast<int>(n);
            client->waitingIn.pop_front();
            finishLocked(*client, u, 0);
            countTransferLocked(0x81);
        }
    }
}

// Answers one ioctl with the lock held throughout. A case that completes its request returns TRUE;
// a case that breaks out of the switch has failed to resolve client memory and ends in the EFAULT
// answer at the bottom. What umockdev_ioctl_data_resolve() returns is a reference that has to be
// dropped, or kept in an Urb.
int EmulatedUsbDevice::handle(UMockdevIoctlClient* ioctlClient) {
    const gulong request = umockdev_ioctl_client_get_request(ioctlClient);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(ioctlClient);
    GError* error = nullptr;
    std::lock_guard<std::mutex> guard(m_lock);
    // The state of an open file is created on its first request and lives until onVanished()
    // erases it.
    std::unique_ptr<Client>& slot = m_clients[ioctlClient];
    if (!slot)
        slot = std::make_unique<Client>();
    Client& client = *slot;

    // What the kernel answers once the device is gone: only what had finished can still be reaped.
    if (m_unplugged && request != USBDEVFS_REAPURB && request != USBDEVFS_REAPURBNDELAY) {
        umockdev_ioctl_client_complete(ioctlClient, -1, ENODEV);
        return TRUE;
    }

    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        // One URB per transfer, whatever its length.
        UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), &error);
        if (!caps)
            break;
        *reinterpret_cast<uint32_t*>(caps->data) = USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
        g_object_unref(caps);
        umockdev_ioctl_client_complete(ioctlClient, 0, 0);
        return TRUE;
    }
    case USBDEVFS_SETCONFIGURATION:
        // The kernel does not touch the configuration while a driver holds an interface.
        umockdev_ioctl_client_complete(ioctlClient, m_kernelDriver.empty() ? 0 : -1,
                                       m_kernelDriver.empty() ? 0 : EBUSY);
        return TRUE;
    case USBDEVFS_GETDRIVER: {
        UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_getdriver), &error);
        if (!data)
            break;
        auto* getDriver = reinterpret_cast<usbdevfs_getdriver*>(data->data);
        const bool bound = !m_kernelDriver.empty();
        // The name is cut to the size of the kernel's field if need be. With no driver bound the
        // answer is ENODATA, and the buffer is left alone.
        if (bound)
            std::snprintf(getDriver->driver, sizeof getDriver->driver, "%s", m_kernelDriver.c_str());
        g_object_unref(data);
        umockdev_ioctl_client_complete(ioctlClient, bound ? 0 : -1, bound ? 0 : ENODATA);
        return TRUE;
    }
    case USBDEVFS_IOCTL: {
        UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ioctl), &error);
        if (!data)
            break;
        // This request is an envelope: the operation meant for the interface is the code inside
        // it. Only disconnecting and reconnecting the driver are known here.
        const int code = reinterpret_cast<usbdevfs_ioctl*>(data->data)->ioctl_code;
        g_object_unref(data);
        int errnoValue = 0;
        if (code == static_cast<int>(USBDEVFS_DISCONNECT)) {
            if (m_kernelDriver.empty())
                errnoValue = ENODATA;
            else if (!m_driverDetachable)
                errnoValue = EACCES;
            else {
                // An empty m_kernelDriver means that no driver is bound. The name moves to
                // m_detachedDriver so that a later USBDEVFS_CONNECT can restore it.
                m_detachedDriver = std::exchange(m_kernelDriver, std::string());
                showDriverLocked();
            }
        } else if (code == static_cast<int>(USBDEVFS_CONNECT)) {
            // The driver let go for a claim takes the interface back once it is released.
            if (m_kernelDriver.empty() && !m_detachedDriver.empty()) {
                m_kernelDriver = std::exchange(m_detachedDriver, std::string());
                showDriverLocked();
            }
        } else {
            errnoValue = ENOTTY;
        }
        umockdev_ioctl_client_complete(ioctlClient, errnoValue ? -1 : 0, errnoValue);
        return TRUE;
    }
    // Detaches the driver and claims the interface in one request. The flags make the detaching
    // conditional: IF_DRIVER demands that the bound driver is the one named, EXCEPT_DRIVER that it
    // is not. With no driver bound, neither flag matters.
    case USBDEVFS_DISCONNECT_CLAIM: {
        UMockdevIoctlData* data =
            umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_disconnect_claim), &error);
        if (!data)
            break;
        const auto claim = *reinterpret_cast<usbdevfs_disconnect_claim*>(data->data);
        g_object_unref(data);
        if (!m_kernelDriver.empty()) {
            const bool named = std::strncmp(claim.driver, m_kernelDriver.c_str(), sizeof claim.driver) == 0;
            int errnoValue = 0;
            if (!m_driverDetachable)
                errnoValue = EACCES;
            else if ((claim.flags & USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER) && !named)
                errnoValue = EBUSY;
            else if ((claim.flags & USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER) && named)
                errnoValue = EBUSY;
            if (errnoValue) {
                umockdev_ioctl_client_complete(ioctlClient, -1, errnoValue);
                return TRUE;
            }
            m_detachedDriver = std::exchange(m_kernelDriver, std::string());
            showDriverLocked();
        }
        // This check follows the detaching, so a claim that fails with the errno from failClaim()
        // leaves the driver detached.
        if (m_claimErrno) {
            umockdev_ioctl_client_complete(ioctlClient, -1, m_claimErrno);
            return TRUE;
        }
        ++m_claims;
        umockdev_ioctl_client_complete(ioctlClient, 0, 0);
        return TRUE;
    }
    case USBDEVFS_CLEAR_HALT: {
        UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned int), &error);
        if (!data)
            break;
        const auto endpoint = static_cast<uint8_t>(*reinterpret_cast<unsigned int*>(data->data));
        g_object_unref(data);
        Halt& halt = m_halts[endpoint];
        // Each request is counted for clearedHalts(), even if the endpoint is not halted. A halt
        // may need several clears before it ends, and the guard keeps surplus ones from driving
        // the number below 0.
        ++halt.cleared;
        if (halt.clearsNeeded > 0)
            --halt.clearsNeeded;
        umockdev_ioctl_client_complete(ioctlClient, 0, 0);
        return TRUE;
    }
    case USBDEVFS_CLAIMINTERFACE:
        if (!m_kernelDriver.empty()) {
            umockdev_ioctl_client_complete(ioctlClient, -1, EBUSY);
            return TRUE;
        }
        if (m_claimErrno) {
            umockdev_ioctl_client_complete(ioctlClient, -1, m_claimErrno);
            return TRUE;
        }
        ++m_claims;
        umockdev_ioctl_client_complete(ioctlClient, 0, 0);
        return TRUE;
    case USBDEVFS_RELEASEINTERFACE:
        ++m_releases;
        umockdev_ioctl_client_complete(ioctlClient, 0, 0);
        return TRUE;
    // Takes an URB and decides its fate in a fixed order: halted endpoint, failure set for the
    // next transfer, refused output, then normal service. A transfer that fails is still submitted
    // successfully; the client sees the error in the URB's status when it reaps it.
    case USBDEVFS_SUBMITURB: {
        Urb u;
        // The ioctl argument is itself the URB's address in the client. It is kept because
        // USBDEVFS_DISCARDURB passes the same value to name the URB.
        u.clientAddress = *reinterpret_cast<gulong*>(arg->data);
        u.urb = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
        if (!u.urb)
            break;
        usbdevfs_urb* f = u.fields();
        u.data = umockdev_ioctl_data_resolve(u.urb, offsetof(usbdevfs_urb, buffer),
                                             static_cast<gsize>(f->buffer_length), &error);
        if (!u.data) {
            u.release();
            break;
        }
        f->actual_length = 0;
        const auto fail = m_failNext.find(f->endpoint);
        if (m_halts[f->endpoint].clearsNeeded > 0) {
            finishLocked(client, u, -EPIPE);
        } else if (fail != m_failNext.end()) {
            const int errnoValue = fail->second;
            // The failure is used up by one transfer. A halted endpoint is handled before this, so
            // it leaves the failure armed.
            m_failNext.erase(fail);
            finishLocked(client, u, -errnoValue);
        } else if (f->endpoint == 0x02 && m_refuseOut) {
            client.waitingOut.push_back(u);
            // Wakes waitForRefusedOut(), which looks for an entry in waitingOut.
            m_outRefused.notify_all();
        } else if (f->endpoint == 0x02) {
            const Bytes bytes(u.data->data, u.data->data + f->buffer_length);
            m_received.insert(m_received.end(), bytes.begin(), bytes.end());
            if (m_deviceSide) {
                m_deviceSide->write(bytes.data(), static_cast<uint32_t>(bytes.size()));
                uint8_t answer[4096];
                int32_t n;
                // Collects everything the simulator has to say before going on, in as many reads
                // as it takes. The bytes are only queued here; serveInLocked() below passes them
                // to IN URBs that were already waiting.
                while ((n = m_deviceSide->read(answer, sizeof answer)) > 0)
                    m_inbound.insert(m_inbound.end(), answer, answer + n);
            }
            f->actual_length = f->buffer_length;
            finishLocked(client, u, 0);
            countTransferLocked(0x02);
        } else if (f->endpoint == 0x81) {
            // Only IN URBs that get as far as waiting are listed, not those ended by a halt or a
            // set failure.
            m_inLengths.push_back(static_cast<uint32_t>(f->buffer_length));
            client.waitingIn.push_back(u);
        } else {
            u.release();
            umockdev_ioctl_client_complete(ioctlClient, -1, EINVAL);
            return TRUE;
        }
        serveInLocked();
        umockdev_ioctl_client_complete(ioctlClient, 0, 0);
        return TRUE;
    }
    case USBDEVFS_DISCARDURB: {
        const gulong address = *reinterpret_cast<gulong*>(arg->data);
        for (auto it = client.waitingIn.begin(); it != client.waitingIn.end(); ++it) {
            if (it->clientAddress != address)
                continue;
            // The entry is copied first because erase() invalidates the iterator, while the
            // references must live on in the done queue.
            Urb u = *it;
            client.waitingIn.erase(it);
            // A cancelled transfer keeps what had arrived (only while buffers are filled whole).
            const size_t n = std::min(static_cast<size_t>(u.fields()->buffer_length), m_inbound.size());
            std::copy_n(m_inbound.begin(), n, u.data->data);
            m_inbound.erase(m_inbound.begin(), m_inbound.begin() + static_cast<std::ptrdiff_t>(n));
            u.fields()->actual_length = static_cast<int>(n);
            finishLocked(client, u, -ENOENT);
            umockdev_ioctl_client_complete(ioctlClient, 0, 0);
            return TRUE;
        }
        for (auto it = client.waitingOut.begin(); it != client.waitingOut.end(); ++it) {
            if (it->clientAddress != address)
                continue;
            finishLocked(client, *it, -ENOENT); // nothing of it was taken
            client.waitingOut.erase(it);
            umockdev_ioctl_client_complete(ioctlClient, 0, 0);
            return TRUE;
        }
        // An URB that has already finished is in neither waiting queue, so discarding it gives
        // EINVAL; it can still be reaped.
        umockdev_ioctl_client_complete(ioctlClient, -1, EINVAL);
        return TRUE;
    }
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: {
        // Both reap requests are answered at once: with nothing finished, even USBDEVFS_REAPURB
        // gets EAGAIN instead of blocking.
        if (client.done.empty()) {
            umockdev_ioctl_client_complete(ioctlClient, -1, m_unplugged ? ENODEV : EAGAIN);
            return TRUE;
        }
        Urb u = client.done.front();
        client.done.pop_front();
        // The argument points to a pointer in the client, which receives the address of the reaped
        // URB. URBs come back in the order they finished, not the order they were submitted.
        UMockdevIoctlData* target = umockdev_ioctl_data_resolve(arg, 0, sizeof(gpointer), &error);
        if (!target) {
            u.release();
            break;
        }
        umockdev_ioctl_data_set_ptr(target, 0, u.urb);
        g_object_unref(target);
        umockdev_ioctl_client_complete(ioctlClient, 0, 0);
        u.release();
        return TRUE;
    }
    default:
        umockdev_ioctl_client_complete(ioctlClient, -1, ENOTTY);
        return TRUE;
    }
    // The client's memory could not be reached.
    if (error) {
        ADD_FAILURE() << "usbfs emulation: " << error->message;
        g_error_free(error);
    }
    umockdev_ioctl_client_complete(ioctlClient, -1, EFAULT);
    return TRUE;
}

// Queues bytes as if the device had sent them and completes waiting IN URBs at once. Bytes that no
// URB takes stay queued for later ones.
void EmulatedUsbDevice::inject(const Bytes& bytes) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_inbound.insert(m_inbound.end(), bytes.begin(), bytes.end());
    serveInLocked();
}

// Takes effect when input is next served, on a submission or inject(); switching it does not
// complete URBs by itself.
void EmulatedUsbDevice::setFillWholeBuffers(bool on) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_fillWhole = on;
}

// Holds one pending failure per endpoint, so a second call before the next transfer replaces the
// first. The errno is given as a positive number.
void EmulatedUsbDevice::failNextTransfer(uint8_t endpoint, int errnoValue) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_failNext[endpoint] = errnoValue;
}

// Unlike failNextTransfer(), this lasts: each claim that gets past the driver checks fails until
// it is set to 0.
void EmulatedUsbDevice::failClaim(int errnoValue) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_claimErrno = errnoValue;
}

Bytes EmulatedUsbDevice::received() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_received;
}

int EmulatedUsbDevice::outTransfers() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_outTransfers;
}

std::vector<uint32_t> EmulatedUsbDevice::inTransferLengths() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_inLengths;
}

int EmulatedUsbDevice::claims() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_claims;
}

int EmulatedUsbDevice::releases() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_releases;
}

// Lets the given number of transfers succeed and then halts the endpoint until it has been cleared
// clearsNeeded times. For example, haltAfter(0x02, 2, 1) lets two OUT transfers through; the third
// ends with -EPIPE, and so do later ones until one USBDEVFS_CLEAR_HALT arrives. With 0 or fewer
// transfers the halt starts at once.
void EmulatedUsbDevice::haltAfter(uint8_t endpoint, int transfers, int clearsNeeded) {
    std::lock_guard<std::mutex> guard(m_lock);
    Halt& halt = m_halts[endpoint];
    halt.clearsOnceHalted = clearsNeeded;
    halt.transfersBefore = transfers > 0 ? transfers : -1;
    if (transfers <= 0)
        halt.clearsNeeded = clearsNeeded;
}

// Counts only OUT transfers that the device took. With 0 or less the device goes away immediately,
// and nothing here brings it back.
void EmulatedUsbDevice::unplugAfter(int transfers) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (transfers <= 0)
        unplugLocked();
    else
        m_unplugAfter = transfers;
}

// Applies to OUT URBs submitted from now on. Those already held back stay waiting, even after this
// is turned off, until they are discarded or the device is unplugged.
void EmulatedUsbDevice::setRefuseOut(bool on) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_refuseOut = on;
}

// Sets the driver that holds the interface; an empty name means none. The first call also adds the
// interface to the mocked sysfs, and if that fails the driver state stays unchanged.
void EmulatedUsbDevice::bindKernelDriver(const std::string& driver, bool detachable) {
    if (m_interfaceDir.empty() && m_testbed) {
        // The interface as sysfs shows it, where the driver link goes.
        const std::string parent = "/devices/pci0000:00/0000:00:14.0/usb1/" + m_sysfsName;
        const std::string name = m_sysfsName + ":1.0";
        const std::string record = "P: " + parent + "/" + name +
                                   "\nE: DEVTYPE=usb_interface\nE: SUBSYSTEM=usb\nA: bInterfaceNumber=00\n";
        GError* error = nullptr;
        if (!umockdev_testbed_add_from_string(m_testbed, record.c_str(), &error)) {
            ADD_FAILURE() << "umockdev: " << (error ? error->message : "cannot add the interface");
            g_clear_error(&error);
            return;
        }
        gchar* sys = umockdev_testbed_get_sys_dir(m_testbed);
        const std::string sysDir = sys;
        g_free(sys);
        // This guard ends with the enclosing block. The mutex is not recursive, so it has to be
        // free again before the lock below.
        std::lock_guard<std::mutex> guard(m_lock);
        m_interfaceDir = sysDir + parent + "/" + name;
        // Where programs look for it, as on a real system.
        const std::filesystem::path busLink = sysDir + "/bus/usb/devices/" + name;
        std::error_code ignored;
        // symlink_status() looks at the link itself, so an existing link counts even if its target
        // cannot be found.
        if (!std::filesystem::exists(std::filesystem::symlink_status(busLink, ignored))) {
            std::filesystem::create_directories(busLink.parent_path(), ignored);
            std::filesystem::create_directory_symlink("../../../devices/pci0000:00/0000:00:14.0/usb1/" +
                                                          m_sysfsName + "/" + name,
                                                      busLink, ignored);
        }
    }
    std::lock_guard<std::mutex> guard(m_lock);
    m_kernelDriver = driver;
    // Forgets a driver detached earlier, so that a later USBDEVFS_CONNECT cannot bring back the
    // previous one.
    m_detachedDriver.clear();
    m_driverDetachable = detachable;
    showDriverLocked();
}

// Blocks until some client has an OUT URB held back, and returns at once if one already is. The
// wait gives up the lock, which lets handle() queue the URB meanwhile. After a minute without one
// it returns false, so a broken test ends instead of hanging.
bool EmulatedUsbDevice::waitForRefusedOut() {
    std::unique_lock<std::mutex> guard(m_lock);
    return m_outRefused.wait_for(guard, std::chrono::minutes(1), [this] {
        for (const auto& [id, client] : m_clients)
            if (!client->waitingOut.empty())
                return true;
        return false;
    });
}

int EmulatedUsbDevice::clearedHalts(uint8_t endpoint) const {
    std::lock_guard<std::mutex> guard(m_lock);
    // A lookup with find() adds no entry for an endpoint that was never used; such an endpoint
    // reports 0.
    const auto it = m_halts.find(endpoint);
    return it == m_halts.end() ? 0 : it->second.cleared;
}

std::string EmulatedUsbDevice::kernelDriver() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_kernelDriver;
}

std::string EmulatedUsbDevice::sysfsName() const {
    return m_sysfsName;
}

bool UsbTestbed::inMockEnvironment() {
    const char* preload = std::getenv("LD_PRELOAD");
    return preload && std::string(preload).find("libumockdev-preload") != std::string::npos;
}

// Outside the mock environment the test is marked as failed and no testbed is created. add() then
// still returns a device object, but one that is attached to no device node.
UsbTestbed::UsbTestbed() {
    if (!inMockEnvironment()) {
        ADD_FAILURE()
            << "run under umockdev-wrapper: the emulated USB bus needs umockdev's preloaded library";
        return;
    }
    m_testbed = umockdev_testbed_new();
}

UsbTestbed::~UsbTestbed() {
    // Handlers are detached while the devices still exist, so the testbed no longer routes
    // requests to them once they are destroyed.
    for (auto& device : m_devices)
        umockdev_testbed_detach_ioctl(m_testbed, device->devnode.c_str(), nullptr);
    m_devices.clear();
    if (m_testbed)
        g_object_unref(m_testbed);
}

// Creates a device and makes it visible under the mocked sysfs and /dev. The reference stays valid
// when more devices are added, because the vector holds pointers and growing it does not move the
// devices themselves.
EmulatedUsbDevice& UsbTestbed::add(uint16_t vendor, uint16_t product,
                                   std::shared_ptr<devsim::BootloaderSim> sim) {
    // The first device gets number 2 and so becomes /dev/bus/usb/001/002 with the sysfs name 1-2.
    const unsigned number = static_cast<unsigned>(m_devices.size()) + 2; // address 1 is the root hub's
    char devnode[64];
    std::snprintf(devnode, sizeof devnode, "/dev/bus/usb/001/%03u", number);
    m_devices.push_back(std::unique_ptr<EmulatedUsbDevice>(
        new EmulatedUsbDevice(devnode, "1-" + std::to_string(number), std::move(sim))));
    EmulatedUsbDevice& device = *m_devices.back();
    // The pointer is borrowed, with no reference taken; bindKernelDriver() uses it to add the
    // interface later.
    device.m_testbed = m_testbed;
    if (!m_testbed)
        return device;

    // Device descriptor, then configuration 1 with interface 0 and its two bulk endpoints.
    // clang-format off
    const uint8_t descriptors[] = {
        18, 1, 0x00, 0x02, 0xFF, 0, 0, 64, uint8_t(vendor), uint8_t(vendor >> 8),
        uint8_t(product), uint8_t(product >> 8), 0x00, 0x01, 0, 0, 0, 1,
        9, 2, 32, 0, 1, 1, 0, 0x80, 50,
        9, 4, 0, 0, 2, 0xFF, 0, 0, 0,
        7, 5, 0x81, 2, 64, 0, 0,
        7, 5, 0x02, 2, 64, 0, 0};
    // clang-format on
    std::string hex;
    // Two hex digits and the terminating null. The 18-byte device descriptor and the 32 bytes of
    // configuration (9 + 9 + 7 + 7, the total length given in its header) make 100 digits. IDs are
    // stored low byte first, so 0x1234 becomes 3412.
    char two[3];
    for (uint8_t b : descriptors) {
        std::snprintf(two, sizeof two, "%02X", b);
        hex += two;
    }
    char record[2048];
    std::snprintf(record, sizeof record,
                  "P: /devices/pci0000:00/0000:00:14.0/usb1/1-%u\n"
                  "N: bus/usb/001/%03u\n"
                  "E: DEVNAME=%s\n"
                  "E: DEVTYPE=usb_device\n"
                  "E: SUBSYSTEM=usb\n"
                  "E: BUSNUM=001\n"
                  "E: DEVNUM=%03u\n"
                  "A: busnum=1\n"
                  "A: devnum=%u\n"
                  "A: speed=480\n"
                  "A: bConfigurationValue=1\n"
                  "A: idVendor=%04x\n"
                  "A: idProduct=%04x\n"
                  "H: descriptors=%s\n",
                  number, number, devnode, number, number, vendor, product, hex.c_str());
    GError* error = nullptr;
    // The handler is attached only if the device could be added. Either failure is reported to the
    // test, and the device object is returned all the same.
    if (!umockdev_testbed_add_from_string(m_testbed, record, &error) ||
        !umockdev_testbed_attach_ioctl(m_testbed, devnode, device.m_handler, &error)) {
        ADD_FAILURE() << "umockdev: " << (error ? error->message : "cannot add the device");
        g_clear_error(&error);
    }
    return device;
}

} // namespace usbtest
