// The I/O library's traces: standard output by default, the sink a front end sets otherwise, and
// every trace of the library (a transport's words, the packet layer's dumps) going through it.
#include "tests/common/ports.h"
#include "tests/tolvekio/scriptedline.h"
#include "tolvekio/dumpbytes.h"
#include "tolvekio/posix/tcplinemanager.h"
#include "tolvekio/standardtlmx.h"
#include "tolvekio/tracesink.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

using namespace tolvekio;

using testsupport::closedPort;

namespace {

// Collects what the sink receives, and restores the default sink at the end of the test.
struct TraceSinkTest : testing::Test {
    std::vector<std::string> traces;
    void collect() {
        setTraceSink([this](std::string_view text) { traces.emplace_back(text); });
    }
    void TearDown() override { setTraceSink(nullptr); }

    // A failed connection, which traces "Can't connect".
    void failToConnect() {
        TcpLineManager manager;
        EXPECT_FALSE(manager.create("tlmx://127.0.0.1:" + std::to_string(closedPort())));
    }
    // One packet received through the packet layer, which traces the bytes it read.
    void receiveOnePacket() {
        ScriptedLine::Shared script;
        const std::vector<uint8_t> payload{1, 2, 3};
        script.reads.push_back(StandardTlmx::frame(0x21, &payload));
        StandardTlmx tlmx(std::make_unique<ScriptedLine>(script));
        std::vector<uint8_t> got;
        EXPECT_EQ(tlmx.receivePacket(&got), 0x21u);
    }
};

// The dump of the frame of command 0x21 with the payload 01 02 03.
const char* const kFrameDump = "00000000: 55 21 03 00 87 01 02 03 fa \n";

} // namespace

TEST_F(TraceSinkTest, ByDefaultTracesGoToStandardOutputUnchanged) {
    testing::internal::CaptureStdout();
    failToConnect();
    receiveOnePacket();
    trace("text as it is\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string("Can't connect\n") + kFrameDump + "text as it is\n");
}

TEST_F(TraceSinkTest, ASetSinkReceivesEveryTraceWholeAndNothingReachesStandardOutput) {
    collect();
    testing::internal::CaptureStdout();
    failToConnect();
    receiveOnePacket();
    const uint8_t twenty[20] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
    dumpBytes(twenty, 20);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(traces, (std::vector<std::string>{"Can't connect\n", kFrameDump,
                                                "00000000: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f \n"
                                                "00000010: 10 11 12 13 \n"}));

    // An empty sink brings standard output back.
    setTraceSink(nullptr);
    testing::internal::CaptureStdout();
    failToConnect();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Can't connect\n");
    EXPECT_EQ(traces.size(), 3u);
}

TEST_F(TraceSinkTest, TracesOfManyThreadsReachTheSinkOneAtATime) {
    // The sink itself takes no lock: the calls must come one after the other, each trace whole.
    std::string all;
    setTraceSink([&all](std::string_view text) { all.append(text); });
    constexpr int kThreads = 4;
    constexpr int kTraces = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            const std::string line = "thread " + std::to_string(t) + std::string(40, char('a' + t)) + "\n";
            for (int i = 0; i < kTraces; ++i)
                trace(line);
        });
    for (auto& thread : threads)
        thread.join();
    setTraceSink(nullptr);
    size_t lines = 0;
    for (size_t start = 0; start < all.size(); ++lines) {
        const size_t end = all.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const std::string line = all.substr(start, end - start);
        const char mark = line.back();
        EXPECT_EQ(line, "thread " + std::to_string(mark - 'a') + std::string(40, mark)) << "mixed: " << line;
        start = end + 1;
    }
    EXPECT_EQ(lines, static_cast<size_t>(kThreads * kTraces));
}
