#pragma once
// Shared pieces of the remote-programming tests: a simulated running device served over TCP on
// 127.0.0.1 with the tool's driver connected to it, and a capture of the tool's log.

#include "devsim/rpusimulator.h"
#include "devsim/simserver.h"
#include "log/log.h"
#include "rpu/rpudriver.h"
#include "tests/common/bytepattern.h"
#include "tolvekio/posix/tcpline.h"
#include "tolvekio/standardtlmx.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace rputest {

using Bytes = std::vector<uint8_t>;

// A generous bound on any single answer, so a broken test fails instead of waiting 50 s.
constexpr uint32_t kReceiveLimitMs = 10000;
// A bound on waiting for the simulator's server thread to act on a reboot.
constexpr uint32_t kRebootLimitMs = 10000;

using testbytes::pattern;

inline uint32_t le32(const Bytes& b, size_t at) {
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// The tool's log written to a file of the test's own; lines without their tick prefix.
class LogCapture {
public:
    LogCapture() {
        setLogToStdout(false);
        setLogLevel(LOG_DEBUG);
        m_path = m_dir.filePath("tool.log").toStdString();
        openLogFile(m_path);
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::ifstream in(m_path);
        std::string line;
        while (std::getline(in, line)) {
            const size_t arrow = line.find(" -> ");
            if (arrow == 8)
                out.push_back(line.substr(arrow + 4));
        }
        return out;
    }
    bool has(const std::string& text) const {
        for (const std::string& l : lines())
            if (l == text)
                return true;
        return false;
    }
    size_t count(const std::string& text) const {
        size_t n = 0;
        for (const std::string& l : lines())
            n += l == text;
        return n;
    }

private:
    QTemporaryDir m_dir;
    std::string m_path;
};

// A simulated device listening on 127.0.0.1 and the tool's driver connected to it over TCP.
struct RpuLink {
    explicit RpuLink(int model, const devsim::FaultPlan& faults = devsim::FaultPlan())
        : RpuLink(devsim::RpuSimulator::preset(model), faults) {}
    explicit RpuLink(std::shared_ptr<devsim::RpuSimulator> device,
                     const devsim::FaultPlan& faults = devsim::FaultPlan())
        : sim(std::move(device)), server(sim, faults) {
        sim->setRebootMs(0);
        port = server.listenTcp("127.0.0.1", 0);
        auto line = std::make_unique<tolvekio::TCPLine>("127.0.0.1", port);
        EXPECT_TRUE(line->connect());
        tlmx = std::make_shared<tolvekio::StandardTlmx>(std::move(line));
        tlmx->setReceiveLimitMs(kReceiveLimitMs);
        driver = std::make_shared<RpuDriver>(tlmx);
    }

    // The device answers nothing from now on, and every wait for an answer expires after one
    // empty read.
    void silenceDevice() {
        server.setFaults(devsim::FaultPlan::parse({"delay:1+=never"}));
        tlmx->setClock([this] { return fakeNowMs += kReceiveLimitMs + 1; });
        tlmx->setEmptyReadPauseMs(0);
    }

    // Requests of one command and first payload byte, in order.
    std::vector<devsim::SimPacket> requestsOf(uint8_t command, int sub = -1) const {
        std::vector<devsim::SimPacket> out;
        for (const devsim::SimPacket& r : sim->requests())
            if (r.command == command && (sub < 0 || (!r.payload.empty() && r.payload[0] == sub)))
                out.push_back(r);
        return out;
    }

    std::shared_ptr<devsim::RpuSimulator> sim;
    devsim::SimServer server;
    uint16_t port = 0;
    std::shared_ptr<tolvekio::StandardTlmx> tlmx;
    std::shared_ptr<RpuDriver> driver;
    uint32_t fakeNowMs = 0;
};

} // namespace rputest
