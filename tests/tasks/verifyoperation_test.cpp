// "Upgrade, then verify" as the session makes it for a verified upload, against a simulated model
// 202 over TCP: the list's plans, a verification that finds everything as written, one that finds a
// byte the device stored wrong, and an upgrade that fails before the verification starts.
#include "tests/tasks/taskfixture.h"

#include "tests/common/storeorder.h"

#include "devsim/simpresets.h"
#include "tasks/devicesession.h"
#include "tasks/operationrunner.h"
#include "tasks/task.h"
#include "tasks/upgradeplan.h"
#include "tasks/verifyoperation.h"
#include "tolvekio/standardlinemanager.h"

#include <algorithm>

using devsim::bundleImage;
using devsim::BundleWriter;

namespace {

constexpr uint8_t kCodeA = 1;

struct VerifyList : testing::Test {
    TempDir dir, comLinks;
    std::vector<uint8_t> fpga = pattern(3000, 1);
    std::vector<uint8_t> mcu = pattern(5000, 2);

    UpgradeOptions verified() const {
        UpgradeOptions options;
        options.verifyAfterWriting = true;
        options.settingsCopyDirectory = QString::fromStdString(dir.path);
        options.firmwareName = "firmware.fw";
        return options;
    }

    // A session connected to `server`, the list it made for `bundle`, run to its end.
    struct Run {
        TaskOutcome outcome;
        OperationKind kind = OperationKind::Verify; // what the list is, as a front end names it
        OperationKind endedBy = OperationKind::Upgrade;
        QStringList messages;
        std::vector<std::string> phases;
        QList<OperationPlan> plans;
        uint64_t storesBefore = 0;
    };
    Run run(devsim::SimServer& server, const QSharedPointer<GenericBundle>& bundle) {
        DeviceSession session(std::make_shared<tolvekio::StandardLineManager>(comLinks.path));
        Run r;
        EXPECT_TRUE(
            session.connectBootloader("tlmx://127.0.0.1:" + std::to_string(server.listenTcp("127.0.0.1", 0)))
                .ok());
        std::shared_ptr<UpgradeTask> task;
        const DeviceSession::Result made = session.createTask(bundle, task, verified());
        EXPECT_TRUE(made.ok()) << made.text.toStdString();
        if (!task)
            return r;
        r.kind = task->operationKind();
        r.plans = task->plan();
        TaskRecorder seen(*task);
        runToOutcome(*task);
        r.outcome = task->outcome();
        r.endedBy = task->endedBy();
        r.messages = seen.messages();
        r.phases = seen.phases();
        return r;
    }
};

} // namespace

// The plan lists the upgrade's steps and, under its own name, the files the verification reads back;
// run on a device that keeps what it is sent, the list ends done with one "Successfully done", the
// verification's, after every file and the settings were read back.
TEST_F(VerifyList, ThePlanListsBothAndAVerificationThatFindsEverythingEqualEndsDone) {
    auto device = devsim::BootloaderSim::preset(202);
    devsim::SimServer server(device);
    const Run r = run(server, writeBundle(usualBundle(fpga, mcu), dir));

    ASSERT_EQ(r.plans.size(), 2);
    EXPECT_EQ(r.plans[0].kind, OperationKind::Upgrade);
    EXPECT_EQ(r.plans[0].description, "Upgrade with firmware.fw");
    EXPECT_TRUE(r.plans[0].writes);
    EXPECT_EQ(r.plans[1].kind, OperationKind::Verify);
    EXPECT_EQ(r.plans[1].description, "Verify the unit against firmware.fw");
    EXPECT_TRUE(r.plans[1].goesAhead);
    EXPECT_FALSE(r.plans[1].writes);
    EXPECT_EQ(r.plans[1].lines,
              (QStringList{"read back top.rbf (3000 bytes) on medium 0 and compare it with the image",
                           "read back app.bin (5000 bytes) on medium 1 and compare it with the image",
                           "read back invariants on medium 0 and compare it with what was written"}));

    EXPECT_EQ(r.outcome.kind, TaskOutcomeKind::Done) << r.outcome.reason.toStdString();
    EXPECT_EQ(r.kind, OperationKind::Upgrade) << "upgrade, then verify is an upgrade";
    EXPECT_EQ(r.endedBy, OperationKind::Verify);
    EXPECT_EQ(r.messages, (QStringList{"Uploading files: 2", "File 1/2 uploaded", "File 2/2 uploaded",
                                       "Verifying files: 2", "File 1/2 verified", "File 2/2 verified",
                                       "Settings verified", "Successfully done"}));
    EXPECT_EQ(r.phases, (std::vector<std::string>{"preparing", "writing 1/2", "writing 2/2", "settings",
                                                  "verifying 1/2", "verifying 2/2"}));
    EXPECT_EQ(device->readFile(kCodeA, "app.bin"), mcu);
}

// A byte the device stored wrong, on either medium, fails the list in the verification's words (the
// upgrade itself ended done: the device said yes to every write); an upgrade that cannot go ahead
// fails in its own words, and the verification neither starts nor adds to them.
TEST_F(VerifyList, AMismatchFailsTheListWithTheVerificationsWordsAndAFailedUpgradeKeepsItsOwn) {
    // Where each medium's first store falls in a clean run: the device's flip-stored fault counts
    // every store.
    uint32_t firstSfs = 0, firstCodeA = 0;
    {
        auto clean = devsim::BootloaderSim::preset(202);
        devsim::SimServer server(clean);
        ASSERT_EQ(run(server, writeBundle(usualBundle(fpga, mcu), dir)).outcome.kind, TaskOutcomeKind::Done);
        firstSfs = devsimtest::storePosition(clean->requests(), 0, 2); // the new file's first contents block
        firstCodeA = devsimtest::storePosition(clean->requests(), kCodeA, 1);
        ASSERT_NE(firstSfs, 0u);
        ASSERT_NE(firstCodeA, 0u);
    }
    const struct {
        const char* name;
        uint32_t store;
        QString reason;
        QString lastVerified; // the last file the verification found right before the mismatch
    } cases[] = {
        {"new file on the SFS", firstSfs,
         "Verification failed: top.rbf on medium 0: its bytes differ from the image's", "Verifying files: 2"},
        {"image on the CodeA", firstCodeA,
         "Verification failed: app.bin on medium 1: its bytes differ from the image's", "File 1/2 verified"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = devsim::BootloaderSim::preset(202);
        devsim::SimServer server(device,
                                 devsim::FaultPlan::parse({"flip-stored:" + std::to_string(c.store) + "=5"}));
        const Run r = run(server, writeBundle(usualBundle(fpga, mcu), dir));
        EXPECT_EQ(r.outcome.kind, TaskOutcomeKind::Failed);
        EXPECT_EQ(r.outcome.reason, c.reason);
        EXPECT_EQ(r.endedBy, OperationKind::Verify);
        ASSERT_FALSE(r.messages.isEmpty());
        EXPECT_EQ(r.messages.back(), c.reason);
        EXPECT_EQ(r.messages[r.messages.size() - 2], c.lastVerified);
        EXPECT_FALSE(r.messages.contains("Successfully done"));
    }

    // An image too large for its medium: the upgrade refuses before writing, in its own words.
    BundleWriter tooLarge;
    tooLarge.addImage(202, 0, bundleImage("top.rbf", "fpga", 0, fpga));
    tooLarge.addImage(202, 0, bundleImage("big.bin", "mcu", 1, pattern(3000000, 2)));
    auto device = devsim::BootloaderSim::preset(202);
    devsim::SimServer server(device);
    const Run r = run(server, writeBundle(tooLarge, dir));
    EXPECT_EQ(r.outcome.kind, TaskOutcomeKind::Failed);
    EXPECT_EQ(r.endedBy, OperationKind::Upgrade);
    EXPECT_TRUE(r.outcome.reason.startsWith("big.bin (3000000 bytes) does not fit in the CodeA on medium 1"))
        << r.outcome.reason.toStdString();
    EXPECT_FALSE(r.outcome.reason.contains("did not start")) << r.outcome.reason.toStdString();
    EXPECT_FALSE(r.messages.filter("Verif").size() > 0) << r.messages.join('|').toStdString();
    EXPECT_EQ(device->tally().writes, 0u);
    ASSERT_EQ(r.plans.size(), 2);
    EXPECT_FALSE(r.plans[0].goesAhead);
    EXPECT_EQ(r.plans[1].lines, QStringList{"nothing to read back: the upgrade would write nothing"});
}

// A verification whose upgrade did not write everything (here: never ran) reads nothing and never
// ends done: there is nothing it could vouch for.
TEST_F(VerifyList, AVerificationWithoutACompletedUpgradeFailsWithoutReading) {
    auto device = devsim::BootloaderSim::preset(202);
    Bootloader b(device);
    const auto unit = std::make_shared<ConnectedUnit>(b.driver);
    const QSharedPointer<GenericBundle> firmware = writeBundle(usualBundle(fpga, mcu), dir);
    auto upgrade = std::make_shared<Task>(unit, firmware);
    VerifyOperation verify(unit, firmware, upgrade);
    const uint64_t reads = device->tally().of("buffer-read");
    TaskRecorder seen(verify);
    runToOutcome(verify);
    EXPECT_EQ(verify.outcome().kind, TaskOutcomeKind::Failed);
    EXPECT_EQ(verify.outcome().reason, "Verification failed: the upgrade wrote nothing to read back");
    EXPECT_EQ(device->tally().of("buffer-read"), reads);
    EXPECT_EQ(device->tally().writes, 0u);
}
