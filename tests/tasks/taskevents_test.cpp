// The typed events of the three upgrades, made by the device session against simulated devices over
// TCP: the phases each flow goes through (and where a failure leaves it), the bytes of its images, and
// the answer to the commit question through the task interface.
#include "tests/tasks/taskfixture.h"

#include "devsim/rpusimulator.h"
#include "devsim/simpresets.h"
#include "tasks/devicesession.h"
#include "tests/common/sealedimage.h"
#include "tolvekio/standardlinemanager.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

using devsim::bundleImage;
using devsim::BundleWriter;

namespace {

// The byte count reported last before `entry` among what the task reported, or -1.
int64_t bytesBefore(const TaskRecorder& seen, const std::string& entry) {
    int64_t last = -1;
    const std::vector<std::string> entries = seen.entries();
    // The scan stops at the first entry equal to `entry`, so counts reported later have no effect.
    // If `entry` was never reported, the whole record is scanned and its last count is returned.
    // An entry is a byte report when it begins with the six characters "bytes ", and stoll reads
    // the number that follows and ignores what comes after it.
    for (auto at = entries.begin(); at != entries.end() && *at != entry; ++at)
        if (at->rfind("bytes ", 0) == 0)
            last = std::stoll(at->substr(6));
    return last;
}

using Phases = std::vector<std::string>;

// The test framework makes a new fixture for each test, so folders and session are not shared
// between tests. Within one test the same session may connect to several simulated devices in
// turn.
struct TaskEvents : testing::Test {
    TempDir dir;
    TempDir comLinks;
    // Declared after `comLinks` because members are initialized in order of declaration and the
    // line manager is given that folder's path.
    DeviceSession session{std::make_shared<tolvekio::StandardLineManager>(comLinks.path)};

    std::string tcp(devsim::SimServer& server) {
        // Port 0 lets the system pick a free port, and listenTcp returns the one it got. The call
        // also starts the listening, so it must come before the session connects.
        return "tlmx://127.0.0.1:" + std::to_string(server.listenTcp("127.0.0.1", 0));
    }
    // Makes the task through the session and runs it to its end, recorded by `log`, which is made
    // for the task once it exists.
    std::shared_ptr<UpgradeTask> run(const devsim::BundleWriter& w, std::unique_ptr<TaskRecorder>& log,
                                     UpgradeOptions options = {}) {
        // Overwrites whatever folder the caller's options named, so the copy of the settings stays
        // in the temporary folder.
        options.settingsCopyDirectory = QString::fromStdString(dir.path);
        std::shared_ptr<UpgradeTask> task;
        const DeviceSession::Result made = session.createTask(writeBundle(w, dir), task, options);
        EXPECT_TRUE(made.ok()) << made.text.toStdString();
        // A task that could not be made comes back null and leaves `log` unset, so a test has to
        // assert the task before it reads the log.
        if (!task)
            return task;
        // The recorder is attached before the run, otherwise the first phases and counts would be
        // missed. It outlives this call through `log`, so it also records what a later answer to
        // the commit question adds.
        log = std::make_unique<TaskRecorder>(*task);
        runToOutcome(*task);
        return task;
    }

    // Every report has the same total, and the count never goes back.
    static void expectSteadyBytes(const TaskRecorder& log, int64_t total) {
        // This assertion leaves only this helper, not the test that called it, which goes on with
        // its own checks.
        ASSERT_FALSE(log.bytes().empty());
        for (const auto& b : log.bytes())
            EXPECT_EQ(b.second, total);
        const std::vector<int64_t> done = log.bytesDone();
        // is_sorted accepts equal neighbours and the next check rejects them, so together they
        // demand counts that strictly increase. The sequence 0, 512, 512 passes the first and
        // fails the second.
        EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));
        EXPECT_EQ(std::adjacent_find(done.begin(), done.end()), done.end()) << "a count reported twice";
    }

    // A running model 202 back within 200 ms of a reboot; the waits after it shortened to match.
    static UpgradeOptions shortRemoteWaits() {
        UpgradeOptions options;
        options.remoteTiming = RemoteTiming{50, 50, 100, 1000};
        return options;
    }
    BundleWriter remoteBundle() {
        // The sizes 1000, 2100 and 700 give the running sums 1000, 3100 and 3800 that the remote
        // test expects as its byte counts, so a change of size here has to be repeated there.
        BundleWriter w(BundleWriter::Form::Multibundle);
        w.addImage(202, 0, bundleImage("app.bin", "mcu", 0, pattern(1000, 1)));
        auto f = bundleImage("top.rbf", "fpga", 1, pattern(2100, 2));
        f.format = "rbf";
        f.invariantKey = "fpga_filename";
        f.invariantValue = "top.rbf";
        w.addImage(202, 0, f);
        w.addImage(202, 0, bundleImage("site.zip", "webzip", 2, pattern(700, 3)));
        return w;
    }
};

} // namespace

TEST_F(TaskEvents, StandardUpgradeGoesThroughItsPhasesAndCountsEveryImageByte) {
    auto device = devsim::BootloaderSim::preset(202);
    devsim::SimServer server(device);
    ASSERT_TRUE(session.connectBootloader(tcp(server)).ok());
    std::unique_ptr<TaskRecorder> log;
    UpgradeOptions verify;
    verify.verifyAfterWriting = true;
    const auto task = run(usualBundle(pattern(3000, 1), pattern(5000, 2)), log, verify);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->outcome().kind, TaskOutcomeKind::Done);
    EXPECT_EQ(log->phases(), (Phases{"preparing", "writing 1/2", "writing 2/2", "settings", "verifying 1/2",
                                     "verifying 2/2"}));
    expectSteadyBytes(*log, 8000);
    // The verification reads the same bytes back, and counts them as read.
    const std::vector<std::pair<int64_t, int64_t>> read = log->bytesRead();
    ASSERT_FALSE(read.empty());
    EXPECT_EQ(read.front(), (std::pair<int64_t, int64_t>{0, 8000}));
    EXPECT_EQ(read.back(), (std::pair<int64_t, int64_t>{8000, 8000}));
    EXPECT_TRUE(std::any_of(read.begin(), read.end(), [](const auto& r) {
        return r.first > 0 && r.first < 3000;
    })) << "within the first file as its blocks are compared";
    const std::vector<int64_t> done = log->bytesDone();
    EXPECT_EQ(done.front(), 0);
    EXPECT_EQ(done.back(), 8000);
    // Within each image as its blocks are stored, not only at its ends; the second starts where the
    // first ended.
    EXPECT_TRUE(std::any_of(done.begin(), done.end(), [](int64_t d) { return d > 0 && d < 3000; }));
    EXPECT_TRUE(std::any_of(done.begin(), done.end(), [](int64_t d) { return d > 3000 && d < 8000; }));
    EXPECT_EQ(bytesBefore(*log, "phase writing 2/2"), 3000);
    EXPECT_LE(done.size(), 110u) << "about a hundredth of the total at a time";
}

TEST_F(TaskEvents, SecureUpgradeCountsTheBlocksTheDeviceAcknowledged) {
    auto device = devsim::BootloaderSim::preset(devsim::kSecureModel);
    devsim::SimServer server(device);
    ASSERT_TRUE(session.connectBootloader(tcp(server)).ok());
    BundleWriter w(BundleWriter::Form::Multibundle);
    // The file number is also the seed of the pattern, so the two images differ in content as well
    // as in name.
    const auto sealed = [](const std::string& name, uint32_t number, size_t size) {
        return testbytes::sealedImage(name, number, pattern(size, static_cast<uint8_t>(number)));
    };
    // Both sizes are whole multiples of 512 bytes, two blocks and one, because the secure
    // bootloader takes whole blocks only.
    w.addImage(static_cast<int32_t>(devsim::kSecureSystemType), 0, sealed("a.bin", 1, 1024));
    w.addImage(static_cast<int32_t>(devsim::kSecureSystemType), 0, sealed("b.bin", 2, 512));
    std::unique_ptr<TaskRecorder> log;
    const auto task = run(w, log);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->outcome().kind, TaskOutcomeKind::Done);
    // Unlike the standard upgrade, this flow is expected to have no "settings" phase.
    EXPECT_EQ(log->phases(), (Phases{"preparing", "writing 1/2", "writing 2/2"}));
    expectSteadyBytes(*log, 1536);
    // One count for each acknowledged block of 512 bytes. 1024 is both the end of the first image
    // and the start of the second, yet it must appear only once.
    EXPECT_EQ(log->bytesDone(), (std::vector<int64_t>{0, 512, 1024, 1536}));
}

TEST_F(TaskEvents, RemoteUpgradeEndsAtTheQuestionAndTheAnswerAddsItsPhases) {
    // Each pass has its own device, server, task and log, because a task takes one answer only.
    // The session is shared and simply connects again.
    for (const CommitAnswer answer : {CommitAnswer::Commit, CommitAnswer::RollBack}) {
        const bool commit = answer == CommitAnswer::Commit;
        SCOPED_TRACE(commit ? "commit" : "roll back");
        auto service = devsim::RpuSimulator::preset(202);
        service->setRebootMs(200);
        devsim::SimServer server(service);
        ASSERT_TRUE(session.connectRemote("127.0.0.1", server.listenTcp("127.0.0.1", 0), 0).ok());
        std::unique_ptr<TaskRecorder> log;
        const auto task = run(remoteBundle(), log, shortRemoteWaits());
        ASSERT_TRUE(task);
        // Asserted rather than expected, because an answer means nothing unless the run ended at
        // the question.
        ASSERT_EQ(task->outcome().kind, TaskOutcomeKind::CommitRequested)
            << task->outcome().reason.toStdString();
        const Phases asked{"preparing", "writing 1/3", "writing 2/3",  "writing 3/3",
                           "settings",  "rebooting",   "reconnecting", "commit_question"};
        EXPECT_EQ(log->phases(), asked);
        expectSteadyBytes(*log, 3800);
        // Here the counts move only at the end of an image: 1000, then 1000 + 2100, then 3100 +
        // 700.
        EXPECT_EQ(log->bytesDone(), (std::vector<int64_t>{0, 1000, 3100, 3800}));

        // The answer works on the finished task and runs to its end before it returns. Its phases
        // are appended to the same log, after the ones already compared.
        const TaskOutcome answered = task->answerCommitQuestion(answer);
        EXPECT_EQ(answered.kind, commit ? TaskOutcomeKind::Committed : TaskOutcomeKind::RolledBack)
            << answered.reason.toStdString();
        // The answer is returned and also replaces the task's stored outcome, so later readers see
        // the same result.
        EXPECT_EQ(task->outcome().kind, answered.kind);
        Phases all = asked;
        if (commit) {
            all.push_back("committing");
        } else {
            // Rolling back restarts the device once more and has to find it again, while a commit
            // adds a single phase.
            for (const char* p : {"rolling_back", "rebooting", "reconnecting"})
                all.push_back(p);
        }
        EXPECT_EQ(log->phases(), all);
        EXPECT_EQ(log->entries().back(),
                  commit ? "message New firmware committed" : "message Rolled back to the previous firmware");
        // Read from the simulated device, so it shows what was really sent and not only what the
        // task claims.
        EXPECT_EQ(service->lastFlags(), commit ? devsim::kRpuFlagCommit : devsim::kRpuFlagRollBack);
    }
}

// A failure leaves the last phase where it happened, which is what a front end shows of the device.
TEST_F(TaskEvents, AFailedUpgradeStopsInThePhaseItFailedIn) {
    auto device = devsim::BootloaderSim::preset(202);
    devsim::SimServer server(device, devsim::FaultPlan::parse({"refuse@store:1"}));
    ASSERT_TRUE(session.connectBootloader(tcp(server)).ok());
    std::unique_ptr<TaskRecorder> log;
    const auto task = run(usualBundle(pattern(3000, 1), pattern(5000, 2)), log);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->outcome().kind, TaskOutcomeKind::Failed);
    EXPECT_EQ(log->phases(), (Phases{"preparing", "writing 1/2"}));
    // The failure comes while the first image is being written, so the count must stay short of
    // the total.
    EXPECT_LT(log->bytesDone().back(), 8000);

    // The second half uses the same session with another kind of device, this time one that fails
    // only after all images are written.
    auto service = devsim::RpuSimulator::preset(202);
    devsim::SimServer remote(service, devsim::FaultPlan::parse({"never-return"}));
    ASSERT_TRUE(session.connectRemote("127.0.0.1", remote.listenTcp("127.0.0.1", 0), 0).ok());
    UpgradeOptions fewTries;
    fewTries.remoteTiming = RemoteTiming{0, 0, 2, 1000};
    std::unique_ptr<TaskRecorder> remoteLog;
    // The capture must be ended by the matching call after the run, since the framework does not
    // allow a second capture while one is open.
    testing::internal::CaptureStdout(); // "Can't connect" once per attempt
    const auto remoteTask = run(remoteBundle(), remoteLog, fewTries);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(remoteTask);
    EXPECT_EQ(remoteTask->outcome().kind, TaskOutcomeKind::Failed);
    EXPECT_EQ(remoteLog->phases().back(), "reconnecting");
}

// Only a flow that ended at the question takes an answer, and only once; a refused answer sends nothing.
TEST_F(TaskEvents, AnAnswerWithoutItsQuestionIsRefusedAndSendsNothing) {
    auto device = devsim::BootloaderSim::preset(202);
    devsim::SimServer server(device);
    ASSERT_TRUE(session.connectBootloader(tcp(server)).ok());
    std::unique_ptr<TaskRecorder> log;
    const auto standard = run(usualBundle(pattern(600, 1), pattern(700, 2)), log);
    ASSERT_TRUE(standard);
    ASSERT_EQ(standard->outcome().kind, TaskOutcomeKind::Done);
    // Taken after the finished upgrade, so an equal number later proves that the refused answer
    // sent nothing.
    const size_t requests = device->requests().size();
    const TaskOutcome refused = standard->answerCommitQuestion(CommitAnswer::RollBack);
    EXPECT_EQ(refused.kind, TaskOutcomeKind::Failed);
    EXPECT_FALSE(refused.reason.isEmpty());
    // The refusal is only returned to the caller. The task keeps the outcome of its run, so a
    // successful upgrade does not turn into a failed one.
    EXPECT_EQ(standard->outcome().kind, TaskOutcomeKind::Done);
    EXPECT_EQ(device->requests().size(), requests);

    auto service = devsim::RpuSimulator::preset(202);
    service->setRebootMs(200);
    devsim::SimServer remote(service);
    ASSERT_TRUE(session.connectRemote("127.0.0.1", remote.listenTcp("127.0.0.1", 0), 0).ok());
    std::unique_ptr<TaskRecorder> remoteLog;
    const auto task = run(remoteBundle(), remoteLog, shortRemoteWaits());
    ASSERT_TRUE(task);
    ASSERT_EQ(task->answerCommitQuestion(CommitAnswer::Commit).kind, TaskOutcomeKind::Committed);
    const size_t answeredRequests = service->requests().size();
    // The opposite answer is tried on purpose: had it reached the device, the flags checked last
    // would show a rollback.
    EXPECT_EQ(task->answerCommitQuestion(CommitAnswer::RollBack).kind, TaskOutcomeKind::Failed);
    EXPECT_EQ(task->outcome().kind, TaskOutcomeKind::Committed);
    EXPECT_EQ(service->requests().size(), answeredRequests);
    EXPECT_EQ(service->lastFlags(), devsim::kRpuFlagCommit);
}

// What the device says to the answer: a refusal is the reason, the last message, and the outcome.
TEST_F(TaskEvents, ACommitTheDeviceRefusesEndsFailedWithItsReason) {
    auto service = devsim::RpuSimulator::preset(202);
    service->setRebootMs(200);
    devsim::SimServer remote(service);
    ASSERT_TRUE(session.connectRemote("127.0.0.1", remote.listenTcp("127.0.0.1", 0), 0).ok());
    std::unique_ptr<TaskRecorder> log;
    const auto task = run(remoteBundle(), log, shortRemoteWaits());
    ASSERT_TRUE(task);
    ASSERT_EQ(task->outcome().kind, TaskOutcomeKind::CommitRequested);
    // The fault is set only once the task waits at the question, so the upgrade before it runs
    // undisturbed and just the answer is refused.
    remote.setFaults(devsim::FaultPlan::parse({"refuse@set-flags"}));
    const TaskOutcome answered = task->answerCommitQuestion(CommitAnswer::Commit);
    EXPECT_EQ(answered.kind, TaskOutcomeKind::Failed);
    EXPECT_EQ(answered.reason, "The device did not acknowledge the commit");
    EXPECT_EQ(task->outcome().reason, answered.reason);
    EXPECT_EQ(log->entries().back(), "message The device did not acknowledge the commit");
    // The device's own state is checked too: a refused commit must not leave it as installed.
    EXPECT_NE(service->bootState(), devsim::RpuBootState::Installed);
}
