// The simulated remote-programming service: its checks, its firmware states, its state file and
// its command line.
#include "tests/common/devsimprocess.h"
#include "tests/rpu/rpulink.h"

#include "devsim/simstate.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <functional>

using namespace rputest;
using devsim::RpuBootState;
using devsim::RpuFile;
using devsim::RpuVerdict;
using devsimtest::DevsimProcess;
using devsimtest::runDevsim;

namespace {

// Drives the simulated remote-programming service through the tool's own driver, then checks the
// simulator's record of what arrived: uploads, firmware sets, boot state and request counts. The
// usual path is upload, flags 1, reboot, reconnect, then flags 0 to commit, and most groups of
// tests stop at or disturb one step of it. The server acts on its own thread over TCP, so those
// tests wait for the restart count before they read the simulator's state. The last groups cover
// the saved state file and the simulator run as a separate process.
std::vector<std::string> names(const std::vector<RpuFile>& files) {
    std::vector<std::string> out;
    for (const RpuFile& f : files)
        out.push_back(f.name);
    return out;
}

// ---- what the service checks ----

TEST(RpuSimChecks, PiecesMustComeInOrderAndFitTheAnnouncedSize) {
    RpuLink link(18);
    RpuDriver& d = *link.driver;
    const Bytes image = pattern(1024);
    ASSERT_TRUE(d.createFile(0, 1, "top.rbf", RpuDriver::crc32(image), 1024));
    const Bytes first(image.begin(), image.begin() + 512);
    const Bytes second(image.begin() + 512, image.end());
    // A refused piece does not close the file: the piece at offset 0 is still accepted right after
    // this one.
    EXPECT_FALSE(d.writeData(512, second)) << "a piece ahead of the next offset";
    EXPECT_TRUE(d.writeData(0, first));
    EXPECT_FALSE(d.writeData(0, first)) << "a piece repeated";
    // Offset 512 is the one expected next, so only the length can be at fault: 512 + 513 = 1025,
    // one byte past the announced 1024.
    EXPECT_FALSE(d.writeData(512, pattern(513))) << "a piece beyond the announced size";
    EXPECT_TRUE(d.writeData(512, second));
    EXPECT_FALSE(d.writeData(1024, pattern(16))) << "no file is open after the last piece";
    // The four refused pieces must leave no trace: one createFile gives one record, and its bytes
    // equal the image exactly.
    const auto uploads = link.sim->uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].verdict, RpuVerdict::Good);
    EXPECT_EQ(uploads[0].bytes, image);
}

TEST(RpuSimChecks, PaddedFirmwareRefusesUnpaddedPieces) {
    RpuLink link(203);
    // Without identification the driver does not know it must pad.
    EXPECT_FALSE(link.driver->writeFile(0, 1, "top.rbf", pattern(1024)));
    // The record exists because the file was created before its pieces were refused, so at(0) is
    // valid even though writeFile failed.
    EXPECT_EQ(link.sim->uploads().at(0).verdict, RpuVerdict::Incomplete);
}

TEST(RpuSimChecks, CrcMismatchIsRecordedAndBlocksTheNewFirmware) {
    RpuLink link(18);
    RpuDriver& d = *link.driver;
    // createFile and writeContents are called directly so that a wrong CRC can be announced, which
    // means the test has to prepare the image itself, and must announce the prepared size rather
    // than 900.
    const Bytes image = RpuDriver::prepareImage(1, pattern(900));
    ASSERT_TRUE(
        d.createFile(1, 1, "top.rbf", RpuDriver::crc32(image) ^ 1, static_cast<uint32_t>(image.size())));
    // The transfer itself succeeds, since offsets and size are right. The mismatch shows only in
    // the recorded verdict and in the later refusal of flags 1.
    ASSERT_TRUE(d.writeContents(image));
    const auto bad = link.sim->uploads().at(0);
    EXPECT_EQ(bad.verdict, RpuVerdict::CrcMismatch);
    // The record keeps the CRC of the bytes received, not the announced one, which differs from it
    // in the lowest bit.
    EXPECT_EQ(bad.crc, RpuDriver::crc32(image));
    EXPECT_FALSE(d.setFlags(1)) << "the service will not boot a file that failed its check";

    // The same arguments and name as the failed file: a good copy lifts the block that the bad one
    // caused.
    ASSERT_TRUE(d.writeFile(1, 1, "top.rbf", pattern(900))) << "sent again, whole";
    EXPECT_TRUE(d.setFlags(1));
}

TEST(RpuSimChecks, KindZeroTrailerIsChecked) {
    RpuLink link(18);
    RpuDriver& d = *link.driver;
    const Bytes noTrailer = pattern(1024); // a kind-0 file whose last unit is not a trailer
    // The announced CRC is the right one for these bytes, so the trailer alone is wrong. Going
    // through createFile and writeContents keeps the driver from building a trailer, as writeFile
    // does for the second file.
    ASSERT_TRUE(d.createFile(0, 0, "raw.mcu", RpuDriver::crc32(noTrailer), 1024));
    ASSERT_TRUE(d.writeContents(noTrailer));
    ASSERT_TRUE(d.writeFile(0, 0, "app.mcu", pattern(1000)));
    const auto uploads = link.sim->uploads();
    ASSERT_EQ(uploads.size(), 2u);
    // A bad trailer is only noted in the record; the transfer above was still accepted.
    EXPECT_EQ(uploads[0].trailer, devsim::RpuTrailer::Bad);
    EXPECT_EQ(uploads[1].trailer, devsim::RpuTrailer::Good);
}

// ---- firmware states ----

struct Upgraded : RpuLink {
    // Leaves the device running its upload on trial, with nothing committed. The factory set must
    // be copied before the upload, as the tests compare against it later. The checks are EXPECT
    // because gtest's fatal assertions cannot be used in a constructor.
    Upgraded() : RpuLink(18) {
        factory = sim->installed();
        EXPECT_TRUE(driver->writeFile(0, 0, "new.mcu", pattern(1200)));
        EXPECT_TRUE(driver->setFlags(1));
        rebootAndReconnect();
    }
    // Waits for the total to reach the next number, so a second call waits for restart 2 and is
    // not satisfied by restart 1. This holds only while every reboot of the device goes through
    // this helper. Reconnecting comes last, because the old connection does not outlive the
    // restart.
    void rebootAndReconnect() {
        driver->reboot();
        EXPECT_TRUE(sim->waitForReboot(++reboots, kRebootLimitMs));
        EXPECT_TRUE(driver->reconnect());
    }
    // The firmware set as it was before the upload, for comparison after a commit, a restart or a
    // roll-back.
    std::vector<RpuFile> factory;
    // Restarts asked for so far, used as the total that waitForReboot has to see.
    uint32_t reboots = 0;
};

TEST(RpuSimStates, FlagsOneBootsTheUploadsOnTrial) {
    Upgraded u;
    EXPECT_EQ(u.sim->bootState(), RpuBootState::Pending);
    // The trial set is complete in itself: the upload is added to the factory files and does not
    // replace the set.
    EXPECT_EQ(names(u.sim->pending()), std::vector<std::string>({"factory.mcu", "factory.rbf", "new.mcu"}));
    EXPECT_EQ(u.sim->installed(), u.factory) << "nothing is committed yet";
    EXPECT_TRUE(u.sim->staged().empty());
}

TEST(RpuSimStates, TrialNotCommittedDoesNotSurviveARestart) {
    Upgraded u;
    // Second restart with no flags 0 in between, so the trial started by the constructor is given
    // up.
    u.rebootAndReconnect();
    EXPECT_EQ(u.sim->bootState(), RpuBootState::Installed);
    EXPECT_EQ(u.sim->running(), u.factory);
}

TEST(RpuSimStates, RollBackAfterACommitRestoresThePreviousFirmware) {
    Upgraded u;
    // Flags 0 commits the trial: the set on trial becomes the installed one and the factory set
    // moves to previous, which is what makes the roll-back below possible.
    ASSERT_TRUE(u.driver->setFlags(0));
    EXPECT_EQ(names(u.sim->installed()), std::vector<std::string>({"factory.mcu", "factory.rbf", "new.mcu"}));
    EXPECT_EQ(u.sim->previous(), u.factory);
    ASSERT_TRUE(u.driver->setFlags(3));
    u.rebootAndReconnect();
    EXPECT_EQ(u.sim->installed(), u.factory);
    // The roll-back uses up the previous set. The firmware rolled back from is not kept in its
    // place, so there is nothing left to go back to.
    EXPECT_TRUE(u.sim->previous().empty());
}

TEST(RpuSimStates, UploadsWithoutFlagsOneAreDroppedAtReboot) {
    RpuLink link(18);
    const auto factory = link.sim->installed();
    ASSERT_TRUE(link.driver->writeFile(0, 0, "new.mcu", pattern(100)));
    // No reconnect is needed here, since all that follows is read from the simulator and not
    // through the driver.
    link.driver->reboot();
    ASSERT_TRUE(link.sim->waitForReboot(1, kRebootLimitMs));
    EXPECT_EQ(link.sim->running(), factory);
    EXPECT_TRUE(link.sim->staged().empty());
}

// ---- reboot faults ----

// What the tool meets on the connection it holds: a packet's command, a close or silence.
struct Look {
    RpuDriver::LineEvent event;
    // Has a meaning only when the event is a packet; look() starts it at zero.
    uint32_t command;
};
// Wraps watchConnection so that one call gives both the event and the command. With probe set the
// driver sends a question of its own, otherwise it only listens. Whether the probe was sent is not
// passed on, as no test here needs it.
Look look(RpuLink& l, bool probe, uint32_t waitMs) {
    Look seen{};
    bool sent = false;
    seen.event = l.driver->watchConnection(probe, waitMs, &seen.command, &sent);
    return seen;
}

TEST(RpuSimRebootFaults, EachModeLeavesTheDeviceWhereItSays) {
    // After flags 1 and the reboot request: did the device restart, and what does the tool meet?
    using Event = RpuDriver::LineEvent;
    // One fault with the device's reboot time, the number of restarts expected by the end of the
    // case, and what the tool should meet once its reboot request is out.
    struct Case {
        const char* fault;
        uint32_t rebootMs;
        uint32_t reboots;
        std::function<void(RpuLink&)> check;
    };
    // Flags 1 serves here as an ordinary request that must be answered. The count of one accepted
    // connection proves that the answer came over the original connection and not over a new one.
    const auto sameConnectionAnswers = [](RpuLink& l) {
        EXPECT_TRUE(l.driver->setFlags(1)) << "the old connection still answers";
        EXPECT_EQ(l.server.connectionsAccepted(), 1u);
    };
    const Case cases[] = {
        {"", 0, 1,
         [](RpuLink& l) {
             ASSERT_TRUE(l.sim->waitForReboot(1, kRebootLimitMs));
             EXPECT_EQ(look(l, false, kReceiveLimitMs).event, Event::Closed);
             EXPECT_TRUE(l.driver->reconnect());
             EXPECT_EQ(l.sim->bootState(), RpuBootState::Pending);
         }},
        {"reboot-refused", 0, 0,
         [&](RpuLink& l) {
             // The refusal carries the request's command with the top bit set: 0x3E + 0x80 = 0xBE.
             const Look answer = look(l, false, kReceiveLimitMs);
             EXPECT_EQ(answer.event, Event::Packet);
             EXPECT_EQ(answer.command, 0xBEu) << "a refusal of command 0x3E";
             sameConnectionAnswers(l);
         }},
        {"reboot-lost", 0, 0, sameConnectionAnswers},
        {"reboot-dropped", 0, 0,
         [](RpuLink& l) {
             EXPECT_EQ(look(l, false, kReceiveLimitMs).event, Event::Closed);
             EXPECT_TRUE(l.driver->reconnect()) << "nothing keeps the device away";
             EXPECT_TRUE(l.driver->setFlags(1));
             // One connection from the link's constructor and one from the reconnect.
             EXPECT_EQ(l.server.connectionsAccepted(), 2u);
         }},
        {"never-return", 0, 1,
         [](RpuLink& l) {
             // The restart does take place and is counted; the reboot time is 0, so the failed
             // reconnect comes from the fault and not from a device that is still starting.
             ASSERT_TRUE(l.sim->waitForReboot(1, kRebootLimitMs));
             EXPECT_FALSE(l.driver->reconnect());
         }},
        {"reboot-late=300", 5000, 1,
         [](RpuLink& l) {
             // Has to run before the put-off restart falls due, as does the count of 0 below. The
             // probe is what shows that the device still works normally after accepting the
             // reboot.
             const Look probe = look(l, true, kReceiveLimitMs);
             EXPECT_EQ(probe.event, Event::Packet) << "it runs on and answers";
             EXPECT_EQ(probe.command, kRpuCmdIdentify);
             EXPECT_EQ(l.sim->rebootCount(), 0u);
             EXPECT_EQ(look(l, false, kReceiveLimitMs).event, Event::Closed) << "then resets the connection";
             ASSERT_TRUE(l.sim->waitForReboot(1, kRebootLimitMs));
             EXPECT_EQ(l.sim->bootState(), RpuBootState::Pending);
             // The long reboot time of 5000 ms keeps the device away while this attempt is made;
             // with 0 it could already be back.
             EXPECT_EQ(l.driver->openConnection(), RpuDriver::ConnectResult::Refused)
                 << "away for its reboot time";
         }},
        {"reboot-fast", 5000, 1,
         [](RpuLink& l) {
             ASSERT_TRUE(l.sim->waitForReboot(1, kRebootLimitMs));
             // Listens for longer than the device needs to come back, so the silence shows that
             // even a finished restart is not announced on the old connection. It must come before
             // the probe, which brings about the reset.
             EXPECT_EQ(look(l, false, devsim::kRebootFastMs + 100).event, Event::Silent)
                 << "the old connection is left open, and quiet";
             EXPECT_EQ(look(l, true, kReceiveLimitMs).event, Event::Closed) << "a probe meets a reset";
             EXPECT_TRUE(l.driver->reconnect()) << "back within 300 ms, not the reboot time";
             EXPECT_EQ(l.sim->bootState(), RpuBootState::Pending);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(*c.fault ? c.fault : "no fault");
        // A new device and server for each case, so restart, request and connection counts start
        // from zero.
        RpuLink link(18, *c.fault ? devsim::FaultPlan::parse({c.fault}) : devsim::FaultPlan());
        // Replaces the 0 set by the link's constructor, and has to be in place before the reboot
        // request.
        link.sim->setRebootMs(c.rebootMs);
        ASSERT_TRUE(link.driver->initialize()); // model 18 answers the reboot request 0x3E
        ASSERT_TRUE(link.driver->writeFile(0, 0, "new.mcu", pattern(600)));
        ASSERT_TRUE(link.driver->setFlags(1));
        ASSERT_TRUE(link.driver->reboot());
        // A failed ASSERT inside a check leaves only that lambda, so the counts below are still
        // compared.
        c.check(link);
        EXPECT_EQ(link.sim->rebootCount(), c.reboots);
        // Also shows that watching, probing and reconnecting never repeat the reboot request.
        EXPECT_EQ(link.sim->tally().of("reboot"), 1u) << "the request arrived either way";
        if (c.reboots == 0) {
            // Flags 1 was accepted in these cases too, but it takes effect only at a restart, and
            // there was none.
            EXPECT_EQ(link.sim->bootState(), RpuBootState::Installed) << "still the old firmware";
        }
    }
}

// A reboot put off by reboot-late happens on time whatever the tool does meanwhile: over a line in
// process while the tool only waits for an answer, over TCP after the tool let its connection go.
TEST(RpuSimRebootFaults, ARebootPutOffHappensOnItsOwn) {
    auto device = devsim::RpuSimulator::preset(18);
    devsim::SimServer server(device, devsim::FaultPlan::parse({"reboot-late=200"}));
    auto tlmx = std::make_shared<tolvekio::StandardTlmx>(device->connectInProcess(server));
    tlmx->setEmptyReadPauseMs(0);
    tlmx->setReceiveLimitMs(kReceiveLimitMs);
    RpuDriver inProcess(tlmx);
    ASSERT_TRUE(inProcess.initialize());
    ASSERT_TRUE(inProcess.reboot());
    // The request is already answered, yet the restart is still to come.
    EXPECT_EQ(device->rebootCount(), 0u);
    uint32_t command = 0;
    bool sent = false;
    EXPECT_EQ(inProcess.watchConnection(false, kReceiveLimitMs, &command, &sent),
              RpuDriver::LineEvent::Closed);
    // Read without waitForReboot: by the time the driver sees the close, the restart must already
    // be counted.
    EXPECT_EQ(device->rebootCount(), 1u);
    EXPECT_EQ(device->bootState(), RpuBootState::Installed) << "no flags 1: the installed firmware again";

    RpuLink link(18, devsim::FaultPlan::parse({"reboot-late=200"}));
    ASSERT_TRUE(link.driver->initialize());
    ASSERT_TRUE(link.driver->reboot());
    // The line belongs to tlmx and the driver was built on the same tlmx, so both owners are
    // dropped to let the connection go.
    link.tlmx.reset();
    link.driver.reset(); // the tool lets the connection go
    EXPECT_TRUE(link.sim->waitForReboot(1, kRebootLimitMs));
}

// ---- state file ----

TEST(RpuSimStateFile, RoundTripKeepsTheThreeFirmwareSets) {
    QTemporaryDir dir;
    const std::string path = dir.filePath("rpu.state").toStdString();
    Upgraded u;
    // Committing moves the factory set to previous. The second upload, flags 1 and restart then
    // fill pending, so that no set is empty when the state is saved.
    ASSERT_TRUE(u.driver->setFlags(0));
    ASSERT_TRUE(u.driver->writeFile(1, 1, "next.rbf", pattern(600)));
    ASSERT_TRUE(u.driver->setFlags(1));
    u.rebootAndReconnect(); // now: installed, previous and pending all hold files
    u.sim->saveStateFile(path);

    const devsim::RpuState loaded = devsim::loadRpuStateFile(path);
    EXPECT_EQ(loaded, u.sim->state());
    // Equality alone would also hold for two empty states, so each set is checked to hold
    // something.
    EXPECT_FALSE(loaded.installed.empty());
    EXPECT_FALSE(loaded.pending.empty());
    EXPECT_FALSE(loaded.previous.empty());
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList({"rpu.state"}))
        << "no temporary file is left";
}

TEST(RpuSimStateFile, DamagedFilesAreRefusedWithAClearError) {
    const Bytes good = devsim::encodeRpuState(devsim::makeRpuPreset(203));
    // Proves that the undamaged bytes decode, so each refusal below is due to the damage.
    ASSERT_EQ(devsim::decodeRpuState(good), devsim::makeRpuPreset(203));

    std::vector<Bytes> damaged;
    // Cuts at nothing, inside the first 8-byte field, just after the following 4-byte field,
    // halfway, and one byte short of the end.
    for (size_t cut : {size_t(0), size_t(7), size_t(12), good.size() / 2, good.size() - 1})
        damaged.emplace_back(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
    Bytes flipped = good;
    // One changed bit with the length intact, which no length check can notice.
    flipped[flipped.size() / 2] ^= 0x40;
    damaged.push_back(flipped);
    // A file count far beyond the limit, with a checksum that matches: refused, not allocated.
    Bytes huge = good;
    // Takes off the 4-byte checksum at the end, so that a new one can be made over the altered
    // bytes.
    huge.resize(huge.size() - 4);
    // Adds up the fields ahead of the first file count: 47 bytes of fixed size plus the lengths of
    // name and lastBoot. The sum has to follow the encoder's layout, and a field added there must
    // be added here.
    const size_t countAt = 8 + 4 + 4 + 4 + devsim::makeRpuPreset(203).config.name.size() + 4 * 3 + 2 + 1 + 4 +
                           4 + 4 + devsim::makeRpuPreset(203).lastBoot.size();
    for (int i = 0; i < 4; ++i)
        huge[countAt + static_cast<size_t>(i)] = 0xFF;
    // Appended lowest byte first by the loop below, so 0x11223344 would be stored as 44 33 22 11.
    const uint32_t crc = RpuDriver::crc32(huge);
    for (int i = 0; i < 4; ++i)
        huge.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    damaged.push_back(huge);

    for (size_t i = 0; i < damaged.size(); ++i)
        EXPECT_THROW(devsim::decodeRpuState(damaged[i]), devsim::StateFileException) << "case " << i;
    // The loop above has shown that this input throws; the text shows that the count was the
    // reason and not the checksum.
    try {
        devsim::decodeRpuState(huge);
    } catch (const devsim::StateFileException& e) {
        EXPECT_NE(std::string(e.what()).find("too many"), std::string::npos) << e.what();
    }
}

// ---- command line ----

TEST(RpuSimCommand, UpgradeOverTcpIsKeptInTheStateFile) {
    QTemporaryDir dir;
    const std::string state = dir.filePath("device.state").toStdString();
    {
        // Options with their values joined by "=" as well as apart.
        DevsimProcess run({"--model=203", "--rpu=127.0.0.1:0", "--state", state, "--reboot-seconds", "0"});
        // Port 0 lets the system choose a free port, so the address has to be read from this line,
        // which also tells that the server is up.
        const std::string line = run.readLine();
        const std::string prefix = "serving tlmx://127.0.0.1:";
        ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
        const int port = std::stoi(line.substr(prefix.size()));
        ASSERT_GT(port, 0);

        auto tcp = std::make_unique<tolvekio::TCPLine>("127.0.0.1", port);
        ASSERT_TRUE(tcp->connect());
        auto tlmx = std::make_shared<tolvekio::StandardTlmx>(std::move(tcp));
        tlmx->setReceiveLimitMs(kReceiveLimitMs);
        RpuDriver driver(tlmx);
        // Needed before the uploads: model 203 refuses unpadded pieces, and the driver learns that
        // it must pad from the identification.
        ASSERT_TRUE(driver.initialize());
        EXPECT_EQ(driver.systemType(), SystemType(203, 1));
        ASSERT_TRUE(driver.writeFile(0, 0, "new.mcu", pattern(2000)));
        ASSERT_TRUE(driver.writeFile(1, 1, "top.rbf", pattern(700)));
        ASSERT_TRUE(driver.setFlags(1));
        driver.reboot();
        ASSERT_TRUE(driver.reconnect());
        ASSERT_TRUE(driver.setFlags(0));

        // The state file is read only after the process has ended with code 0.
        run.signal(SIGINT);
        EXPECT_EQ(run.wait(), 0);
    }
    const devsim::RpuState saved = devsim::loadRpuStateFile(state);
    EXPECT_EQ(saved.boot, RpuBootState::Installed);
    EXPECT_EQ(names(saved.installed),
              std::vector<std::string>({"factory.mcu", "factory.rbf", "new.mcu", "top.rbf"}));
    for (const RpuFile& f : saved.installed)
        EXPECT_EQ(f.verdict, RpuVerdict::Good) << f.name;
    EXPECT_EQ(saved.requests.of("create-file"), 2u);
    // One request with flags 1 to start the trial and one with flags 0 to commit it.
    EXPECT_EQ(saved.requests.of("set-flags"), 2u);
    EXPECT_EQ(saved.requests.of("reboot"), 1u);
    // Every request other than identify and session counts as a write.
    EXPECT_EQ(saved.requests.writes,
              saved.requests.total - saved.requests.of("identify") - saved.requests.of("session"));

    // A second process given no model: what it prints comes from the saved file. The 700 bytes of
    // top.rbf appear as 1024, the padded size that was sent.
    const auto [code, out] = runDevsim({"--rpu", "127.0.0.1", "--state", state, "--dump-only"});
    EXPECT_EQ(code, 0);
    EXPECT_NE(out.find("boot state: installed"), std::string::npos) << out;
    EXPECT_NE(out.find("\"top.rbf\": 1024 bytes"), std::string::npos) << out;
    EXPECT_NE(out.find("flags: 0"), std::string::npos) << out;
    EXPECT_NE(out.find("received since the state was made: "), std::string::npos) << out;
    EXPECT_NE(out.find("create-file 2,"), std::string::npos) << out;
}

TEST(RpuSimCommand, SigtermSavesAndBadOptionsAreRefused) {
    QTemporaryDir dir;
    const std::string state = dir.filePath("device.state").toStdString();
    {
        DevsimProcess run({"--rpu", "127.0.0.1:0", "--model", "18", "--state", state});
        ASSERT_EQ(run.readLine().rfind("serving tlmx://127.0.0.1:", 0), 0u);
        run.signal(SIGTERM);
        EXPECT_EQ(run.wait(), 0);
    }
    // A run without any request saves exactly the preset it started from.
    EXPECT_EQ(devsim::loadRpuStateFile(state), devsim::makeRpuPreset(18));

    // Code 2 stands for options that are refused, such as a port above 65535; code 1 below is for
    // valid options that do not fit the state file.
    EXPECT_EQ(runDevsim({"--rpu", "127.0.0.1:0", "--model", "999"}).first, 2);
    EXPECT_EQ(runDevsim({"--rpu", "127.0.0.1:70000"}).first, 2);
    EXPECT_EQ(runDevsim({"--rpu", "127.0.0.1:0", "--reboot-seconds", "x"}).first, 2);
    EXPECT_EQ(runDevsim({"--rpu", "127.0.0.1:0", "--model", "203", "--state", state}).first, 1)
        << "the state file holds another model";
    // The failure message prints the third and fourth arguments, so each row needs at least four.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--rpu", "127.0.0.1:0", "--fault", "flip-stored"},        // a bootloader's fault
             {"--rpu", "127.0.0.1:0", "--fault", "refuse-reconnect=1"}, // counts in-process lines only
             {"--rpu", "127.0.0.1:0", "--fault", "refuse@store"},       // not a request of this service
             {"--rpu", "127.0.0.1:0", "--com", "3"},                    // a bootloader's option
         })
        EXPECT_EQ(runDevsim(args).first, 2) << args[2] << " " << args[3];
}

} // namespace
