// The driver's retry rule against the simulated device: a damaged answer, a lost request or a late
// answer at each kind of request that is safe to repeat costs a retry, never the result; a late
// answer is never taken for a later request's; the requests that are not safe to repeat are sent
// once.
#include "tests/l2bl/simharness.h"

#include "device/blockdeviceregistry.h"
#include "tolvekio/exceptions.h"

#include <gtest/gtest.h>

using namespace l2bltest;
using devsim::BootloaderSim;
using devsim::DeviceState;

namespace {

DeviceState twoMedia() {
    return deviceWithMedia({{{devsim::kMediumSfs | 2, 512, 64}}, {{devsim::kMediumOnefile, 256, 8}}});
}

Bytes blockOf(const devsim::SimMedium& m, uint32_t block) {
    const auto at = m.bytes.begin() + static_cast<std::ptrdiff_t>(block) * m.blockSize;
    return Bytes(at, at + m.blockSize);
}

// Connects, then writes two blocks and reads the first back, the way the file systems do: every
// request kind the retry rule covers, in an order where a shifted answer would be believed.
struct Session {
    bool connected = false;
    bool switched = false;
    bool written = false;
    Bytes readBack;
};

Session runSession(Harness& h, const Bytes& a, const Bytes& b) {
    Session s;
    s.connected = h.driver->initialize(h.address);
    if (!s.connected)
        return s;
    s.switched = h.driver->negotiateSpeed();
    s.written = h.driver->writeBuffer(0, 0, a) && h.driver->storeBuffer(0, 5) &&
                h.driver->writeBuffer(0, 0, b) && h.driver->storeBuffer(0, 6);
    if (h.driver->loadBuffer(0, 5))
        s.readBack = h.driver->readBuffer(0, 0, 512);
    return s;
}

void expectWholeSession(Harness& h, const Session& s, const Bytes& a, const Bytes& b) {
    EXPECT_TRUE(s.connected) << h.driver->failureText();
    EXPECT_TRUE(s.switched);
    EXPECT_TRUE(s.written);
    EXPECT_EQ(s.readBack, a);
    const devsim::SimMedium m = h.sim->medium(0);
    EXPECT_EQ(blockOf(m, 5), a);
    EXPECT_EQ(blockOf(m, 6), b);
    EXPECT_EQ(h.driver->blockDeviceRegistry()->count(), 2);
    EXPECT_EQ(h.driver->systemType(), SystemType(202, 0));
}

const char* const kRepeatable[] = {"features",     "media-list", "medium-info", "identify",   "speed-list",
                                   "buffer-write", "store",      "load",        "buffer-read"};

} // namespace

TEST(L2blRetryOnSim, OneDamagedAnswerOrLostRequestAtEachRepeatableKindCostsOneRetry) {
    const Bytes a = pattern(512, 1), b = pattern(512, 2);
    for (const char* kind : kRepeatable) {
        for (const char* mode : {"corrupt", "lose"}) {
            // The second of its kind where there is one: the driver has seen that kind answered.
            const std::string fault =
                std::string(mode) + "@" + kind +
                (std::string(kind) == "medium-info" || std::string(kind) == "buffer-write" ||
                         std::string(kind) == "store"
                     ? ":2"
                     : "");
            SCOPED_TRACE(fault);
            Harness h(std::make_shared<BootloaderSim>(twoMedia()), Transport::InProcess,
                      devsim::FaultPlan::parse({fault}));
            const Session s = runSession(h, a, b);
            expectWholeSession(h, s, a, b);
            EXPECT_GE(h.driver->retries(), 1u);
            EXPECT_LE(h.driver->retries(), 2u) << "one retry, and at most one for the confirmation";
        }
    }
}

TEST(L2blRetryOnSim, ALateAnswerIsNeverTakenForALaterRequest) {
    // The first try of a request is answered just after the short wait; its retry is answered at once.
    // Then the next request of the same kind is lost: a driver that took the retry's answer for it
    // would report a store (or a write) the device never made.
    const Bytes a = pattern(512, 3), b = pattern(512, 4);
    for (const char* kind : {"store", "buffer-write", "load", "identify"}) {
        SCOPED_TRACE(kind);
        const std::string k = kind;
        const bool twice = k == "store" || k == "buffer-write";
        std::vector<std::string> faults{"delay@" + k +
                                        ":1=" + std::to_string(StandardL2blDriver::kFirstWaitMs + 150)};
        if (twice)
            faults.push_back("lose@" + k + ":3");
        Harness h(std::make_shared<BootloaderSim>(twoMedia()), Transport::Tcp,
                  devsim::FaultPlan::parse(faults));
        const Session s = runSession(h, a, b);
        expectWholeSession(h, s, a, b);
        EXPECT_GE(h.driver->retries(), twice ? 2u : 1u);
    }
}

TEST(L2blRetryOnSim, StaleAnswersOfAnInterruptedSessionDoNotEndTheConnection) {
    // The first request meets the answer of a request of an earlier session before its own: a buffer
    // acknowledgement, a speed switch's, an information answer too short to be the features.
    for (const char* fault : {"stale@features", "stale@features=60", "stale@features=63"}) {
        SCOPED_TRACE(fault);
        Harness h(std::make_shared<BootloaderSim>(twoMedia()), Transport::Tcp,
                  devsim::FaultPlan::parse({fault}));
        const Bytes a = pattern(512, 5), b = pattern(512, 6);
        const Session s = runSession(h, a, b);
        expectWholeSession(h, s, a, b);
    }
}

TEST(L2blRetryOnSim, RequestsThatAreNotSafeToRepeatAreSentOnce) {
    for (const char* fault : {"lose@erase", "lose@speed-set"}) {
        SCOPED_TRACE(fault);
        Harness h(std::make_shared<BootloaderSim>(twoMedia()), Transport::InProcess,
                  devsim::FaultPlan::parse({fault}));
        h.tlmx->setReceiveLimitMs(1500);
        ASSERT_TRUE(h.driver->initialize(h.address));
        if (std::string(fault) == "lose@erase")
            EXPECT_THROW(h.driver->eraseMedium(0), tolvekio::TimeoutException);
        else
            EXPECT_THROW(h.driver->negotiateSpeed(), tolvekio::TimeoutException);
        EXPECT_EQ(h.driver->retries(), 0u);
    }
}

TEST(L2blRetryOnSim, RetriesZeroWaitsTheWholeLimitOnceAndRetriesNothing) {
    Harness h(std::make_shared<BootloaderSim>(twoMedia()), Transport::InProcess,
              devsim::FaultPlan::parse({"corrupt@store"}));
    h.tlmx->setReceiveLimitMs(1000);
    h.driver->setRetries(0);
    ASSERT_TRUE(h.driver->initialize(h.address));
    ASSERT_TRUE(h.driver->writeBuffer(0, 0, pattern(512, 7)));
    EXPECT_THROW(h.driver->storeBuffer(0, 1), tolvekio::TimeoutException);
    EXPECT_EQ(h.driver->retries(), 0u);
    EXPECT_EQ(h.sim->tally().of("store"), 1u);
}

TEST(L2blRetryOnSim, ADeviceThatStopsAnsweringIsGivenUpAfterTheRetriesWithTheRequestNamed) {
    Harness h(std::make_shared<BootloaderSim>(twoMedia()), Transport::InProcess,
              devsim::FaultPlan::parse({"lose@store:1+"}));
    h.tlmx->setReceiveLimitMs(1000);
    ASSERT_TRUE(h.driver->initialize(h.address));
    ASSERT_TRUE(h.driver->writeBuffer(0, 0, pattern(512, 8)));
    try {
        h.driver->storeBuffer(0, 1);
        ADD_FAILURE() << "a store no answer came for was taken";
    } catch (const tolvekio::TimeoutException& e) {
        EXPECT_EQ(std::string(e.what()).rfind("no answer to storeBuffer(0, 1) (4 tries;", 0), 0u) << e.what();
    }
    EXPECT_EQ(h.driver->retries(), 3u);
}
