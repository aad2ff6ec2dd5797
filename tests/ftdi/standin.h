#pragma once
// The D2XX stand-in as the tests drive it: its control calls, found in the very library the FTDI
// line's type manager loads by path, and adapters whose far end is a simulated bootloader.

#include "devsim/bootloadersim.h"
#include "devsim/simserver.h"
#include "tests/common/bytepattern.h"
#include "tests/ftdi/d2xxstandin.h"
#include "tolvekio/ftdi/ftd2xxlinemanager.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace ftditest {

using Bytes = std::vector<uint8_t>;

// The folder holding the stand-in libftd2xx.so.
inline const char* standInDir() {
    return TOLVEK_D2XX_STANDIN_DIR;
}

// A type manager that loads the stand-in (or the build of it in `dir`), initialised.
inline std::shared_ptr<tolvekio::Ftd2xxLineManager> standInManager(const char* dir = standInDir()) {
    auto manager = std::make_shared<tolvekio::Ftd2xxLineManager>(tolvekio::kFtd2xxLibraryName,
                                                                 std::vector<std::string>{dir});
    EXPECT_TRUE(manager->init());
    return manager;
}

// The stand-in's control calls. Loading the same path as the type manager yields the same library,
// so both see the same adapters. Starts and ends with no adapters.
class StandIn {
public:
    explicit StandIn(const char* dir = standInDir()) {
        const std::string path = std::string(dir) + "/" + tolvekio::kFtd2xxLibraryName;
        m_library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!m_library)
            throw std::runtime_error("cannot load the D2XX stand-in: " + path);
        find(reset, "simftdi_reset");
        find(addAdapter, "simftdi_add_adapter");
        find(moveToFront, "simftdi_move_to_front");
        find(setSink, "simftdi_set_sink");
        find(inject, "simftdi_inject");
        find(takeWritten, "simftdi_take_written");
        find(failReads, "simftdi_fail_reads");
        find(failWrites, "simftdi_fail_writes");
        find(holdWrites, "simftdi_hold_writes");
        find(settled, "simftdi_settled");
        find(timeouts, "simftdi_timeouts");
        find(latencyTimer, "simftdi_latency_timer");
        find(isOpen, "simftdi_is_open");
        find(removeAdapter, "simftdi_remove_adapter");
        reset();
    }
    ~StandIn() {
        reset();
        ::dlclose(m_library);
    }
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    // Everything the line wrote to `adapter` so far (when no sink takes it).
    Bytes written(int adapter) {
        Bytes all;
        uint8_t chunk[65536];
        while (const uint32_t n = takeWritten(adapter, chunk, sizeof chunk))
            all.insert(all.end(), chunk, chunk + n);
        return all;
    }
    void injectBytes(int adapter, const Bytes& bytes) {
        inject(adapter, bytes.data(), static_cast<uint32_t>(bytes.size()));
    }

    decltype(&simftdi_reset) reset = nullptr;
    decltype(&simftdi_add_adapter) addAdapter = nullptr;
    decltype(&simftdi_move_to_front) moveToFront = nullptr;
    decltype(&simftdi_set_sink) setSink = nullptr;
    decltype(&simftdi_inject) inject = nullptr;
    decltype(&simftdi_take_written) takeWritten = nullptr;
    decltype(&simftdi_fail_reads) failReads = nullptr;
    decltype(&simftdi_fail_writes) failWrites = nullptr;
    decltype(&simftdi_hold_writes) holdWrites = nullptr;
    decltype(&simftdi_settled) settled = nullptr;
    decltype(&simftdi_timeouts) timeouts = nullptr;
    decltype(&simftdi_latency_timer) latencyTimer = nullptr;
    decltype(&simftdi_is_open) isOpen = nullptr;
    decltype(&simftdi_remove_adapter) removeAdapter = nullptr;

private:
    template <typename Fn> void find(Fn& slot, const char* name) {
        slot = reinterpret_cast<Fn>(::dlsym(m_library, name));
        if (!slot)
            throw std::runtime_error(std::string("the D2XX stand-in lacks ") + name);
    }
    void* m_library = nullptr;
};

// An adapter of the stand-in whose far end is a simulated bootloader in this process: every byte
// run the line writes is handed to the device, and its answers arrive at the adapter at once.
class SimulatedAdapter {
public:
    SimulatedAdapter(StandIn& standIn, const std::string& serial,
                     std::shared_ptr<devsim::BootloaderSim> device)
        : sim(std::move(device)), m_standIn(standIn), m_server(sim), m_device(m_server.connectInProcess()) {
        id = standIn.addAdapter(serial.c_str(), "Tolvek USB adapter");
        standIn.setSink(id, &SimulatedAdapter::sink, this);
    }
    ~SimulatedAdapter() { m_standIn.setSink(id, nullptr, nullptr); }

    // Every byte the tool sent to the device, in order.
    Bytes wire() const {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_wire;
    }

    std::shared_ptr<devsim::BootloaderSim> sim;
    int id = -1;

private:
    // Runs on the FTDI line's I/O thread, inside FT_Write.
    static void sink(void* context, const uint8_t* bytes, uint32_t length) {
        auto* self = static_cast<SimulatedAdapter*>(context);
        {
            std::lock_guard<std::mutex> guard(self->m_lock);
            self->m_wire.insert(self->m_wire.end(), bytes, bytes + length);
        }
        self->m_device->write(bytes, length);
        uint8_t answer[4096];
        int32_t n;
        while ((n = self->m_device->read(answer, sizeof answer)) > 0)
            self->m_standIn.inject(self->id, answer, static_cast<uint32_t>(n));
    }

    StandIn& m_standIn;
    devsim::SimServer m_server;
    std::unique_ptr<tolvekio::IoLine> m_device;
    mutable std::mutex m_lock;
    Bytes m_wire;
};

using testbytes::pattern;

} // namespace ftditest
