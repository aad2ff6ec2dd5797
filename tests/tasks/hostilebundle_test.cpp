// Firmware files made to exhaust memory, through every flow and the plan: a member listed 64 times
// is read once, and images that claim more than an upgrade may hold are refused before any is read
// and before anything reaches the device.
#include "tests/tasks/taskfixture.h"

#include "tests/common/hostilebundles.h"
#include "tests/common/sealedimage.h"

#include "devsim/rpusimulator.h"
#include "rpu/rpudriver.h"
#include "tasks/rputask.h"
#include "tasks/securebootloadertask.h"
#include "tasks/task.h"
#include "tasks/upgradeplan.h"

#include <atomic>
#include <functional>

using devsim::BundleWriter;
using devsim::bundleImage;

namespace {

// A real multibundle that counts the image reads the flows make through it.
class CountingBundle : public Multibundle {
public:
    QByteArray readFile(const QString& name) override {
        ++reads;
        return Multibundle::readFile(name);
    }
    ByteSource source(const QString& name, const QString& damage) override {
        ++reads;
        return Multibundle::source(name, damage);
    }
    std::atomic<int> reads{0};
};

devsim::BundleImage sealed(const std::string& name, uint32_t number) {
    return testbytes::sealedImage(name, number, {});
}

// One flow against its simulated device: runs the bundle at `path` and returns how it ended, the
// messages it showed and the requests that changed the device.
struct FlowRun {
    TaskOutcome outcome;
    QStringList shown;
    uint64_t deviceWrites = 0;
};

struct Flow {
    const char* name;
    int32_t systemType;
    devsim::BundleImage (*image)(const std::string& name, uint32_t number);
    // Runs the flow with `faults` on the device; the faults keep a well-behaved flow short.
    std::function<FlowRun(QSharedPointer<GenericBundle>, const devsim::FaultPlan&)> run;
};

FlowRun runTask(UpgradeTask& task) {
    TaskRecorder seen(task);
    const TaskOutcome outcome = runToOutcome(task);
    percents(seen); // each report of the bar is checked to be of 100
    return {outcome, seen.messages(), 0};
}

// A task of type T against the bootloader of `model`.
template <class T>
FlowRun onBootloader(int model, QSharedPointer<GenericBundle> bundle, const devsim::FaultPlan& faults) {
    Bootloader b(devsim::BootloaderSim::preset(model), faults);
    T task(b.driver, bundle);
    FlowRun r = runTask(task);
    r.deviceWrites = b.writesSeen();
    return r;
}

devsim::BundleImage plain(const std::string& name, uint32_t) { return bundleImage(name, "fpga", 0, {}); }

const Flow kFlows[] = {
    {"standard", 202, plain,
     [](QSharedPointer<GenericBundle> bundle, const devsim::FaultPlan& faults) {
         return onBootloader<Task>(202, bundle, faults);
     }},
    {"plan", 202, plain,
     [](QSharedPointer<GenericBundle> bundle, const devsim::FaultPlan& faults) {
         Bootloader b(devsim::BootloaderSim::preset(202), faults);
         const UpgradePlan plan = planUpgrade(b.driver, *bundle);
         FlowRun r;
         r.outcome.kind = plan.wouldSucceed() ? TaskOutcomeKind::Done : TaskOutcomeKind::Failed;
         r.outcome.reason = plan.reason;
         r.deviceWrites = b.writesSeen();
         return r;
     }},
    {"secure", static_cast<int32_t>(devsim::kSecureSystemType), sealed,
     [](QSharedPointer<GenericBundle> bundle, const devsim::FaultPlan& faults) {
         return onBootloader<SecureBootloaderTask>(devsim::kSecureModel, bundle, faults);
     }},
    {"remote", 202, plain,
     [](QSharedPointer<GenericBundle> bundle, const devsim::FaultPlan& faults) {
         auto device = devsim::RpuSimulator::preset(202);
         devsim::SimServer server(device, faults);
         tolvekio::TcpLineManager tcp;
         auto tlmx = std::make_shared<tolvekio::StandardTlmx>(
             tcp.create("tlmx://127.0.0.1:" + std::to_string(server.listenTcp("127.0.0.1", 0))));
         tlmx->setReceiveLimitMs(5000);
         auto driver = std::make_shared<RpuDriver>(tlmx);
         EXPECT_TRUE(driver->initialize());
         RpuTask task(driver, bundle);
         task.setReconnectTiming(50, 50, 2);
         FlowRun r = runTask(task);
         r.deviceWrites = device->tally().writes;
         return r;
     }},
};

struct HostileBundle : testing::Test {
    TempDir dir;

    QSharedPointer<CountingBundle> open(const std::string& path) {
        auto bundle = QSharedPointer<CountingBundle>::create();
        EXPECT_TRUE(bundle->open(QString::fromStdString(path)));
        return bundle;
    }
};

} // namespace

// Read once per entry, this 16 KB file held 1 GiB. Each flow reads the member once; then the image
// does not fit the standard device's media, and the other devices refuse its first piece, which
// keeps the run short.
TEST_F(HostileBundle, AMemberListedSixtyFourTimesIsReadOnceByEveryFlow) {
    const std::map<std::string, devsim::FaultPlan> firstWriteRefused = {
        {"secure", devsim::FaultPlan::parse({"refuse@secure-block:1"})},
        {"remote", devsim::FaultPlan::parse({"refuse@create-file:1"})},
    };
    for (const Flow& flow : kFlows) {
        SCOPED_TRACE(flow.name);
        const std::string path = dir.file(std::string(flow.name) + ".fw");
        ASSERT_TRUE(hostile::writeRepeatedMember(path, BundleWriter::Form::Multibundle, flow.systemType,
                                                 flow.image("big.bin", 1)));
        auto bundle = open(path);
        ASSERT_EQ(bundle->files(SystemType(flow.systemType, 0)).size(), hostile::kRepeats);
        const auto faults = firstWriteRefused.find(flow.name);
        const FlowRun r = flow.run(bundle, faults == firstWriteRefused.end() ? devsim::FaultPlan{} : faults->second);
        EXPECT_EQ(bundle->reads.load(), 1);
        EXPECT_EQ(r.outcome.kind, TaskOutcomeKind::Failed) << r.outcome.reason.toStdString();
        EXPECT_FALSE(r.shown.contains("Successfully done"));
    }
}

TEST_F(HostileBundle, ImagesOverTheBudgetAreRefusedBeforeAnyIsReadOrWritten) {
    const QString refusal = QString("The images of the firmware file add up to %1 bytes, more than the %2 an "
                                    "upgrade may hold")
                                .arg(2 * uint64_t(hostile::kClaimedBytes))
                                .arg(uint64_t(1) << 30);
    for (const Flow& flow : kFlows) {
        SCOPED_TRACE(flow.name);
        const std::string path = dir.file(std::string(flow.name) + ".fw");
        ASSERT_TRUE(hostile::writeOverBudget(path, BundleWriter::Form::Multibundle, flow.systemType,
                                             flow.image("a.bin", 1), flow.image("b.bin", 2)));
        auto bundle = open(path);
        const FlowRun r = flow.run(bundle, {});
        EXPECT_EQ(bundle->reads.load(), 0);
        EXPECT_EQ(r.deviceWrites, 0u);
        EXPECT_EQ(r.outcome.kind, TaskOutcomeKind::Failed);
        EXPECT_EQ(r.outcome.reason, refusal);
        if (std::string(flow.name) != "plan") {
            ASSERT_FALSE(r.shown.isEmpty());
            EXPECT_EQ(r.shown.back(), refusal);
        }
    }
}
