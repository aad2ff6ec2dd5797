// A stand-in for FTDI's D2XX library: the calls the FTDI line uses, over emulated adapters.
// Built as libftd2xx.so so that the FTDI line's own loading code finds it by name.
//
// Two things of the real chips are modelled from FTDI's documentation. The chip sends what it
// received to the host in USB packets of 62 data bytes: a full packet goes at once, a shorter rest
// only when the latency timer (16 ms unless FT_SetLatencyTimer set it) next runs out; until then
// FT_GetQueueStatus does not count those bytes. And an adapter pulled out while open fails every
// later call on its handle with FT_IO_ERROR, except FT_Close.
#include "tests/ftdi/d2xxstandin.h"
#include "tolvekio/ftdi/d2xx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using tolvekio::FtDeviceListInfoNode;
using tolvekio::FtDword;
using tolvekio::FtHandle;
using tolvekio::FtStatus;

namespace {

constexpr FtStatus kOk = 0;
constexpr FtStatus kInvalidHandle = 1;
constexpr FtStatus kDeviceNotFound = 2;
constexpr FtStatus kDeviceNotOpened = 3;
constexpr FtStatus kIoError = 4;
constexpr FtStatus kInvalidParameter = 6;
constexpr FtDword kFtdiId = 0x04036001; // FTDI's vendor id and the FT232R product id
const char* const kAdaptersVariable = "TOLVEK_SIMFTDI_ADAPTERS";
// Names a file; once it exists, the adapters whose serial numbers are its lines are pulled out.
const char* const kPullFileVariable = "TOLVEK_SIMFTDI_PULL_FILE";
constexpr size_t kUsbPacketData = 62;      // data bytes of one 64-byte USB packet from the chip
constexpr uint32_t kDefaultLatencyMs = 16; // the chip's latency timer until it is set
constexpr uint32_t kMinLatencyMs = 2;      // the range FT_SetLatencyTimer takes
constexpr uint32_t kMaxLatencyMs = 255;

using Clock = std::chrono::steady_clock;

struct Adapter {
    int id = 0;
    std::string serial;
    std::string description;
    std::string host; // far end over TCP when set
    uint16_t port = 0;
    int socket = -1;
    bool open = false;
    bool pulled = false; // out of the USB port while open: its handle fails until FT_Close
    bool holdWrites = false;
    SimFtdiSink sink = nullptr;
    void* sinkContext = nullptr;
    std::deque<uint8_t> held;     // in the chip, not yet sent to the host
    Clock::time_point heldSince;  // when the first of `held` came
    Clock::time_point lastSent;   // when the chip last sent a packet to the host
    std::deque<uint8_t> received; // at the host: what FT_GetQueueStatus counts and FT_Read takes
    std::vector<uint8_t> written;
    uint64_t reads = 0;            // FT_Read calls that returned bytes
    uint64_t readsSeenSettled = 0; // `reads` at the last status call that found the queue empty
    uint32_t readTimeoutMs = 0;
    uint32_t writeTimeoutMs = 0;
    uint32_t latencyMs = kDefaultLatencyMs;
};

std::mutex g_lock;
std::vector<std::unique_ptr<Adapter>> g_adapters; // in D2XX list order
std::vector<Adapter*> g_listed;                   // the list as of the last FT_CreateDeviceInfoList
int g_nextId = 0;
bool g_failReads = false;
bool g_failWrites = false;
bool g_environmentRead = false;
std::string g_pullFile; // from kPullFileVariable

Adapter* byId(int id) {
    for (auto& a : g_adapters)
        if (a->id == id)
            return a.get();
    return nullptr;
}

Adapter* byHandle(FtHandle handle) {
    Adapter* a = byId(static_cast<int>(reinterpret_cast<uintptr_t>(handle)) - 1);
    return a && a->open ? a : nullptr;
}

// The chip sends a packet as soon as it is full. Its latency timer runs out every latencyMs after
// the last packet it sent (with nothing to send it sends a status-only packet and starts again),
// and a shorter rest goes when the timer next runs out after the rest's first byte came.
void release(Adapter& a, Clock::time_point now) {
    if (a.held.empty())
        return;
    const auto latency = std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(a.latencyMs));
    const auto waited = a.heldSince - a.lastSent;
    // Bytes there before the last packet went with it; the timer restarted with that packet.
    const auto ticks = waited < Clock::duration::zero()
                           ? 0
                           : std::max<Clock::rep>(1, (waited + latency - Clock::duration(1)) / latency);
    const Clock::time_point due = a.lastSent + latency * ticks;
    if (now < due)
        return;
    a.received.insert(a.received.end(), a.held.begin(), a.held.end());
    a.held.clear();
    a.lastSent = due;
}

// Bytes from the device arrive at the chip at `at`.
void arrive(Adapter& a, const uint8_t* bytes, size_t length, Clock::time_point at) {
    release(a, at); // what was due before these came
    if (a.held.empty())
        a.heldSince = at;
    a.held.insert(a.held.end(), bytes, bytes + length);
    const size_t full = a.held.size() - a.held.size() % kUsbPacketData;
    if (full > 0) {
        a.received.insert(a.received.end(), a.held.begin(),
                          a.held.begin() + static_cast<std::ptrdiff_t>(full));
        a.held.erase(a.held.begin(), a.held.begin() + static_cast<std::ptrdiff_t>(full));
        a.lastSent = std::max(a.lastSent, at);
        a.heldSince = at;
    }
}

// Takes the adapter out of the USB port: it leaves the list; an open handle fails from now on.
void pull(int id) {
    auto it = std::find_if(g_adapters.begin(), g_adapters.end(), [id](const auto& a) { return a->id == id; });
    if (it == g_adapters.end())
        return;
    Adapter& a = **it;
    if (a.socket >= 0)
        ::close(a.socket);
    a.socket = -1;
    g_listed.erase(std::remove(g_listed.begin(), g_listed.end(), &a), g_listed.end());
    if (a.open)
        a.pulled = true; // gone for good at FT_Close
    else
        g_adapters.erase(it);
}

// Pulls the adapters the pull file names, once it exists.
void pullNamedInFile() {
    if (g_pullFile.empty())
        return;
    std::ifstream in(g_pullFile);
    if (!in)
        return;
    std::vector<int> ids;
    std::string serial;
    while (std::getline(in, serial)) {
        for (const auto& a : g_adapters)
            if (a->serial == serial && !a->pulled)
                ids.push_back(a->id);
    }
    for (int id : ids)
        pull(id);
}

Adapter& add(const std::string& serial, const std::string& description) {
    auto a = std::make_unique<Adapter>();
    a->id = g_nextId++;
    a->serial = serial;
    a->description = description;
    g_adapters.push_back(std::move(a));
    return *g_adapters.back();
}

// "SERIAL=HOST:PORT;SERIAL=HOST:PORT" from the environment, once, for processes the tests start.
void readEnvironment() {
    if (g_environmentRead)
        return;
    g_environmentRead = true;
    if (const char* pullFile = std::getenv(kPullFileVariable))
        g_pullFile = pullFile;
    const char* value = std::getenv(kAdaptersVariable);
    if (!value)
        return;
    std::string list(value);
    size_t start = 0;
    while (start <= list.size()) {
        const size_t end = std::min(list.find(';', start), list.size());
        const std::string entry = list.substr(start, end - start);
        const size_t eq = entry.find('=');
        const size_t colon = entry.rfind(':');
        if (eq != std::string::npos && colon != std::string::npos && colon > eq) {
            Adapter& a = add(entry.substr(0, eq), "Simulated adapter");
            a.host = entry.substr(eq + 1, colon - eq - 1);
            a.port = static_cast<uint16_t>(std::atoi(entry.c_str() + colon + 1));
        }
        start = end + 1;
    }
}

// Moves what the far end sent over TCP into the receive queue.
// Moves what the far end sent over TCP into the chip, as of when it came: the socket stamps what
// it receives, so a late look does not make the bytes later than they were.
void pullFromSocket(Adapter& a) {
    if (a.socket < 0)
        return;
    uint8_t buffer[16384];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    for (;;) {
        iovec iov{buffer, sizeof buffer};
        msghdr message{};
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(a.socket, &message, MSG_DONTWAIT);
        if (n <= 0)
            return;
        Clock::time_point at = Clock::now();
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_TIMESTAMPNS)
                continue;
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            timespec wall{};
            ::clock_gettime(CLOCK_REALTIME, &wall);
            const auto age = std::chrono::seconds(wall.tv_sec - stamp.tv_sec) +
                             std::chrono::nanoseconds(wall.tv_nsec - stamp.tv_nsec);
            if (age > std::chrono::nanoseconds::zero())
                at -= std::chrono::duration_cast<Clock::duration>(age);
        }
        arrive(a, buffer, static_cast<size_t>(n), at);
    }
}

bool connectSocket(Adapter& a) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(a.port);
    if (::inet_pton(AF_INET, a.host.c_str(), &addr.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return false;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    a.socket = fd;
    return true;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) FtStatus FT_CreateDeviceInfoList(FtDword* count) {
    std::lock_guard<std::mutex> guard(g_lock);
    readEnvironment();
    pullNamedInFile();
    g_listed.clear();
    for (auto& a : g_adapters)
        if (!a->pulled)
            g_listed.push_back(a.get());
    *count = static_cast<FtDword>(g_listed.size());
    return kOk;
}

__attribute__((visibility("default"))) FtStatus FT_GetDeviceInfoList(FtDeviceListInfoNode* nodes,
                                                                     FtDword* count) {
    std::lock_guard<std::mutex> guard(g_lock);
    const size_t n = std::min<size_t>(*count, g_listed.size());
    for (size_t i = 0; i < n; ++i) {
        const Adapter& a = *g_listed[i];
        FtDeviceListInfoNode& node = nodes[i];
        std::memset(&node, 0, sizeof node);
        node.flags = a.open ? 1 : 0;
        node.id = kFtdiId;
        node.locationId = static_cast<FtDword>(0x100 + a.id);
        // Like D2XX, a text that fills its field has no room for the NUL.
        std::strncpy(node.serialNumber, a.serial.c_str(), sizeof node.serialNumber);
        std::strncpy(node.description, a.description.c_str(), sizeof node.description);
    }
    *count = static_cast<FtDword>(n);
    return kOk;
}

__attribute__((visibility("default"))) FtStatus FT_Open(int index, FtHandle* handle) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (index < 0 || static_cast<size_t>(index) >= g_listed.size())
        return kDeviceNotFound;
    Adapter* a = g_listed[static_cast<size_t>(index)];
    if (byId(a->id) != a || a->open)
        return kDeviceNotOpened;
    if (!a->host.empty() && !connectSocket(*a))
        return kDeviceNotOpened;
    a->open = true;
    a->lastSent = Clock::now();
    *handle = reinterpret_cast<FtHandle>(static_cast<uintptr_t>(a->id + 1));
    return kOk;
}

__attribute__((visibility("default"))) FtStatus FT_Close(FtHandle handle) {
    std::lock_guard<std::mutex> guard(g_lock);
    Adapter* a = byHandle(handle);
    if (!a)
        return kInvalidHandle;
    if (a->socket >= 0)
        ::close(a->socket);
    a->socket = -1;
    a->open = false;
    if (a->pulled)
        pull(a->id);
    return kOk;
}

__attribute__((visibility("default"))) FtStatus FT_Purge(FtHandle handle, FtDword mask) {
    std::lock_guard<std::mutex> guard(g_lock);
    Adapter* a = byHandle(handle);
    if (!a)
        return kInvalidHandle;
    if (a->pulled)
        return kIoError;
    if (mask & tolvekio::kFtPurgeRx) {
        pullFromSocket(*a); // what already reached the adapter goes with the rest
        a->held.clear();
        a->received.clear();
    }
    return kOk;
}

__attribute__((visibility("default"))) FtStatus FT_SetTimeouts(FtHandle handle, FtDword readMs,
                                                               FtDword writeMs) {
    std::lock_guard<std::mutex> guard(g_lock);
    Adapter* a = byHandle(handle);
    if (!a)
        return kInvalidHandle;
    if (a->pulled)
        return kIoError;
    a->readTimeoutMs = readMs;
    a->writeTimeoutMs = writeMs;
    return kOk;
}

#ifndef SIMFTDI_WITHOUT_LATENCY_TIMER
__attribute__((visibility("default"))) FtStatus FT_SetLatencyTimer(FtHandle handle, uint8_t timerMs) {
    std::lock_guard<std::mutex> guard(g_lock);
    Adapter* a = byHandle(handle);
    if (!a)
        return kInvalidHandle;
    if (a->pulled)
        return kIoError;
    if (timerMs < kMinLatencyMs || timerMs > kMaxLatencyMs)
        return kInvalidParameter;
    a->latencyMs = timerMs;
    return kOk;
}
#endif

__attribute__((visibility("default"))) FtStatus FT_GetQueueStatus(FtHandle handle, FtDword* waiting) {
    std::lock_guard<std::mutex> guard(g_lock);
    pullNamedInFile();
    Adapter* a = byHandle(handle);
    if (!a)
        return kInvalidHandle;
    if (a->pulled)
        return kIoError;
    pullFromSocket(*a);
    release(*a, Clock::now());
    *waiting = static_cast<FtDword>(a->received.size());
    if (a->received.empty() && a->held.empty())
        a->readsSeenSettled = a->reads;
    return kOk;
}

#ifndef SIMFTDI_WITHOUT_READ
__attribute__((visibility("default"))) FtStatus FT_Read(FtHandle handle, void* buffer, FtDword capacity,
                                                        FtDword* got) {
    std::lock_guard<std::mutex> guard(g_lock);
    *got = 0;
    pullNamedInFile();
    Adapter* a = byHandle(handle);
    if (!a)
        return kInvalidHandle;
    if (g_failReads || a->pulled)
        return kIoError;
    pullFromSocket(*a);
    release(*a, Clock::now());
    const size_t n = std::min<size_t>(capacity, a->received.size());
    std::copy_n(a->received.begin(), n, static_cast<uint8_t*>(buffer));
    a->received.erase(a->received.begin(), a->received.begin() + static_cast<std::ptrdiff_t>(n));
    *got = static_cast<FtDword>(n);
    if (n > 0)
        ++a->reads;
    return kOk;
}
#endif

__attribute__((visibility("default"))) FtStatus FT_Write(FtHandle handle, void* bytes, FtDword length,
                                                         FtDword* written) {
    SimFtdiSink sink = nullptr;
    void* context = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        *written = 0;
        pullNamedInFile();
        Adapter* a = byHandle(handle);
        if (!a)
            return kInvalidHandle;
        if (g_failWrites || a->pulled)
            return kIoError;
        if (a->holdWrites)
            return kOk; // the adapter's write time-out passed with nothing taken
        const uint8_t* b = static_cast<const uint8_t*>(bytes);
        if (a->socket >= 0) {
            size_t sent = 0;
            while (sent < length) {
                const ssize_t n = ::send(a->socket, b + sent, length - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    return kIoError;
                sent += static_cast<size_t>(n);
            }
        } else if (a->sink) {
            sink = a->sink;
            context = a->sinkContext;
        } else {
            a->written.insert(a->written.end(), b, b + length);
        }
        *written = length;
    }
    // The sink answers through simftdi_inject, which takes the lock itself.
    if (sink)
        sink(context, static_cast<const uint8_t*>(bytes), length);
    return kOk;
}

__attribute__((visibility("default"))) void simftdi_reset(void) {
    std::lock_guard<std::mutex> guard(g_lock);
    for (auto& a : g_adapters)
        if (a->socket >= 0)
            ::close(a->socket);
    g_adapters.clear();
    g_listed.clear();
    g_failReads = false;
    g_failWrites = false;
    g_environmentRead = true; // adapters set up by a test replace those of the environment
    g_pullFile.clear();
}

__attribute__((visibility("default"))) int simftdi_add_adapter(const char* serial, const char* description) {
    std::lock_guard<std::mutex> guard(g_lock);
    return add(serial, description).id;
}

__attribute__((visibility("default"))) void simftdi_remove_adapter(int adapter) {
    std::lock_guard<std::mutex> guard(g_lock);
    pull(adapter);
}

__attribute__((visibility("default"))) void simftdi_move_to_front(int adapter) {
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = std::find_if(g_adapters.begin(), g_adapters.end(),
                           [adapter](const auto& a) { return a->id == adapter; });
    if (it != g_adapters.end())
        std::rotate(g_adapters.begin(), it, it + 1);
}

__attribute__((visibility("default"))) void simftdi_set_sink(int adapter, SimFtdiSink sink, void* context) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (Adapter* a = byId(adapter)) {
        a->sink = sink;
        a->sinkContext = context;
    }
}

__attribute__((visibility("default"))) void simftdi_inject(int adapter, const uint8_t* bytes,
                                                           uint32_t length) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (Adapter* a = byId(adapter))
        arrive(*a, bytes, length, Clock::now());
}

__attribute__((visibility("default"))) uint32_t simftdi_take_written(int adapter, uint8_t* out,
                                                                     uint32_t capacity) {
    std::lock_guard<std::mutex> guard(g_lock);
    Adapter* a = byId(adapter);
    if (!a)
        return 0;
    const size_t n = std::min<size_t>(capacity, a->written.size());
    std::copy_n(a->written.begin(), n, out);
    a->written.erase(a->written.begin(), a->written.begin() + static_cast<std::ptrdiff_t>(n));
    return static_cast<uint32_t>(n);
}

__attribute__((visibility("default"))) void simftdi_fail_reads(int on) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_failReads = on != 0;
}

__attribute__((visibility("default"))) void simftdi_fail_writes(int on) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_failWrites = on != 0;
}

__attribute__((visibility("default"))) void simftdi_hold_writes(int adapter, int on) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (Adapter* a = byId(adapter))
        a->holdWrites = on != 0;
}

__attribute__((visibility("default"))) int simftdi_settled(int adapter) {
    std::lock_guard<std::mutex> guard(g_lock);
    Adapter* a = byId(adapter);
    return a && a->received.empty() && a->held.empty() && a->readsSeenSettled == a->reads ? 1 : 0;
}

__attribute__((visibility("default"))) void simftdi_timeouts(int adapter, uint32_t* readMs,
                                                             uint32_t* writeMs) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (Adapter* a = byId(adapter)) {
        *readMs = a->readTimeoutMs;
        *writeMs = a->writeTimeoutMs;
    }
}

__attribute__((visibility("default"))) uint32_t simftdi_latency_timer(int adapter) {
    std::lock_guard<std::mutex> guard(g_lock);
    Adapter* a = byId(adapter);
    return a ? a->latencyMs : 0;
}

__attribute__((visibility("default"))) int simftdi_is_open(int adapter) {
    std::lock_guard<std::mutex> guard(g_lock);
    Adapter* a = byId(adapter);
    return a && a->open ? 1 : 0;
}

} // extern "C"
