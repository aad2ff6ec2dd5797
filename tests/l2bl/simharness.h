#pragma once
// The bootloader driver on a simulated device: in process, over TCP, or over a pseudo-terminal
// announced as a COM port in a folder of the test's own.

#include "devsim/bootloadersim.h"
#include "devsim/simserver.h"
#include "l2bl/standardl2bldriver.h"
#include "tests/common/bytepattern.h"
#include "tests/common/tempdir.h"
#include "tolvekio/standardlinemanager.h"
#include "tolvekio/standardtlmx.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace l2bltest {

using Bytes = std::vector<uint8_t>;

inline Bytes le32(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

using testbytes::pattern;
using testsupport::TempDir;

// A device made from hand-picked media: each (type, block size, block count), info = {index}.
inline devsim::DeviceState deviceWithMedia(const std::vector<std::array<uint32_t, 3>>& media) {
    devsim::DeviceState s;
    s.config.model = 1;
    s.config.systemType = 202;
    s.config.versionWord = 0x00CA0001;
    s.config.speeds = {9600, 115200};
    for (const auto& m : media) {
        s.media.push_back(devsim::SimMedium::erased(m[0], m[1], m[2]));
        s.media.back().info = {static_cast<uint8_t>(s.media.size() - 1), 0xA5};
    }
    return s;
}

// How the driver reaches the device.
enum class Transport { InProcess, Tcp, Pty };

inline const char* transportName(Transport t) {
    return t == Transport::InProcess ? "in process" : t == Transport::Tcp ? "TCP" : "pty";
}

// A served device, the tool's packet channel to it and a driver on that channel.
class Harness {
public:
    explicit Harness(std::shared_ptr<devsim::BootloaderSim> device,
                     Transport transport = Transport::InProcess,
                     devsim::FaultPlan faults = devsim::FaultPlan())
        : sim(std::move(device)), server(sim, faults) {
        switch (transport) {
        case Transport::InProcess: {
            auto standard = std::make_shared<tolvekio::StandardTlmx>(server.connectInProcess());
            standard->setEmptyReadPauseMs(0); // answers are there before the write returns
            tlmx = standard;
            address = "inprocess://sim";
            break;
        }
        case Transport::Tcp:
            address = "tlmx://127.0.0.1:" + std::to_string(server.listenTcp("127.0.0.1", 0));
            break;
        case Transport::Pty:
            address = server.servePty(7, comDir.path);
            break;
        }
        if (!tlmx) {
            lines = std::make_unique<tolvekio::StandardLineManager>(comDir.path);
            tlmx = std::dynamic_pointer_cast<tolvekio::StandardTlmx>(lines->open(address));
        }
        if (tlmx)
            tlmx->setReceiveLimitMs(10000); // a failing test ends in seconds, not in 50 s
        driver = std::make_unique<StandardL2blDriver>(tlmx);
    }

    ~Harness() {
        driver.reset(); // the driver, then the line, then the device
        tlmx.reset();
    }

    // The requests the device received, as (command, payload).
    std::vector<std::pair<uint8_t, Bytes>> requests() const {
        std::vector<std::pair<uint8_t, Bytes>> out;
        for (const devsim::SimPacket& p : sim->requests())
            out.emplace_back(p.command, p.payload);
        return out;
    }

    std::pair<uint8_t, Bytes> lastRequest() const {
        const auto all = requests();
        return all.empty() ? std::pair<uint8_t, Bytes>() : all.back();
    }

    TempDir comDir;
    std::shared_ptr<devsim::BootloaderSim> sim;
    devsim::SimServer server;
    std::unique_ptr<tolvekio::StandardLineManager> lines;
    std::shared_ptr<tolvekio::StandardTlmx> tlmx;
    std::string address;
    std::unique_ptr<StandardL2blDriver> driver;
};

} // namespace l2bltest
