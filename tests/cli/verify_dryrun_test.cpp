// upload --verify against a device that keeps a byte other than the one it acknowledged, served from
// this process over TCP and a pseudo-terminal; upload --dry-run against tolvek-devsim processes,
// whose list of received requests shows that nothing was written.
#include "tests/cli/clifixture.h"

#include "tests/common/storeorder.h"

#include "devsim/bootloadersim.h"
#include "devsim/simpresets.h"
#include "devsim/simserver.h"
#include "tests/common/sealedimage.h"

#include <QJsonArray>
#include <QRegularExpression>

using namespace clitest;

namespace {

// The medium the bundle's app.bin goes to, which the dry-run plan below prints as "medium 1
// (CodeA)".
constexpr uint8_t kCodeA = 1;
// Both pty devices of the test take this same number. Each lives in its own block, so one is
// destroyed before the next is created.
constexpr int kComNumber = 43;

// A model 202 served by this process. With `flipStore`, the device stores that block (counting
// every store from 1) with one byte flipped, and acknowledges it as fine.
struct InProcessDevice {
    // Builds a fresh model 202 and starts serving it, so `address` can be given to the command
    // line as soon as the constructor returns. A `flipStore` of 0 means an honest device.
    InProcessDevice(bool pty, uint32_t flipStore, const QString& comDir) : sim(devsim::BootloaderSim::preset(202)) {
        devsim::FaultPlan faults;
        // Stores are counted from 1, so 0 is free to mean "no fault" and leaves the plan empty. A
        // `flipStore` of 7, for example, gives the rule "flip-stored:7=5".
        if (flipStore > 0)
            faults = devsim::FaultPlan::parse({"flip-stored:" + std::to_string(flipStore) + "=5"});
        server = std::make_unique<devsim::SimServer>(sim, faults);
        // Port 0 lets the system choose a free port; listenTcp() returns the chosen one for the
        // address. The pty branch takes its whole address from servePty().
        address = pty ? QString::fromStdString(server->servePty(kComNumber, comDir.toStdString()))
                      : QString("tlmx://127.0.0.1:%1").arg(server->listenTcp("127.0.0.1", 0));
    }
    uint64_t stores() const { return sim->tally().of("store"); }
    // The server works on this same object, so the tests read from it what the device received and
    // stored. Members are destroyed in reverse order, so the server goes before this reference to
    // the simulator does.
    std::shared_ptr<devsim::BootloaderSim> sim;
    std::unique_ptr<devsim::SimServer> server;
    QString address;
};

} // namespace

// Each transport first gets a clean verified upload, which also shows at which store the mcu image
// begins. New devices then flip exactly that store: without --verify the upload still reports
// success, with it the upload must fail and name the file.
TEST_F(CliTest, VerifyCatchesAByteTheDeviceFlippedOverTcpAndPty) {
    const QString fw = writeBundle(model202Bundle());
    // Set by the clean run of each pass and used by the faulty devices after it. The position
    // carries over because each device starts from the same preset and receives the same bundle.
    uint32_t firstCodeAStore = 0; // the mcu image's first block
    for (bool pty : {false, true}) {
        SCOPED_TRACE(pty ? "pty" : "tcp");
        {
            InProcessDevice clean(pty, 0, comDir());
            const Result r = cli({"upload", clean.address, fw, "--verify"});
            EXPECT_EQ(r.code, 0) << r.err.toStdString();
            // The lists are compared whole, so an extra, missing or reordered line fails too.
            // Verification starts only after both files are uploaded.
            EXPECT_EQ(r.out, (QStringList{"Connection established", "Uploading files: 2", "File 1/2 uploaded",
                                          "File 2/2 uploaded", "Verifying files: 2", "File 1/2 verified",
                                          "File 2/2 verified", "Settings verified", "Successfully done",
                                          "Uploading completed"}));
            firstCodeAStore = devsimtest::storePosition(clean.sim->requests(), kCodeA, 1);
            // A position of 0 would switch the fault off in the devices below, and the upload
            // without --verify would then pass without having tested a flipped byte.
            ASSERT_NE(firstCodeAStore, 0u);
        }
        if (!pty) {
            // Without a read-back the device's word is all there is.
            InProcessDevice lying(pty, firstCodeAStore, comDir());
            const Result r = cli({"upload", lying.address, fw});
            EXPECT_EQ(r.code, 0);
            EXPECT_TRUE(r.out.contains("Successfully done"));
            // Shows that the run got as far as the faulty store; a success from an upload that
            // stopped short of it would prove nothing.
            EXPECT_GE(lying.stores(), firstCodeAStore) << "the flipped store was made";
        }
        {
            InProcessDevice lying(pty, firstCodeAStore, comDir());
            const Result r = cli({"upload", lying.address, fw, "--verify", "--json"});
            EXPECT_EQ(r.code, 1);
            EXPECT_GE(lying.stores(), firstCodeAStore) << "the flipped store was made";
            const QList<QJsonObject> events = parseJsonLines(r.out);
            // back() below needs at least one element, so an empty list has to end the test here.
            ASSERT_FALSE(events.isEmpty());
            QStringList messages;
            for (const QJsonObject& e : events) {
                if (e["event"] == "message")
                    messages << e["text"].toString();
            }
            // On a string list, contains() looks for an entire element, so this text must be a
            // complete message. The check of the reason below is on a single string and accepts a
            // part of it.
            EXPECT_TRUE(messages.contains("Verification failed: app.bin on medium 1: its bytes differ from the image's"))
                << messages.join('|').toStdString();
            EXPECT_FALSE(messages.contains("Successfully done"));
            EXPECT_EQ(events.back()["outcome"].toString(), "failed");
            EXPECT_EQ(events.back()["exit"].toInt(), 1);
            EXPECT_TRUE(
                events.back()["reason"].toString().contains("Verification failed: app.bin on medium 1"));
        }
    }
}

// Each case has a device of its own, which gets the dry run as text, then as JSON, then for some
// failing cases the real upload. The device's request dump is read last and so covers all of these
// runs.
TEST_F(CliTest, DryRunPrintsThePlanOrTheReasonAndWritesNothing) {
    BundleWriter tooLarge;
    tooLarge.addImage(202, 0, bundleImage("top.rbf", "fpga", 0, pattern(3000, 1)));
    // 3000000 bytes exceed the 2095104 bytes of room on medium 1. The plan asks for 3000320, which
    // is 320 more than the image's own length.
    tooLarge.addImage(202, 0, bundleImage("big.bin", "mcu", 1, pattern(3000000, 2)));
    struct Case {
        const char* name;
        QString fw;
        // The expected exit code also decides the JSON checks: 0 stands for a plan that would
        // succeed and change something, 1 for one that would do neither.
        int code;
        // In a failing case the last line must be the "The upgrade would fail: " line, since the
        // JSON reason is compared with lines.back().
        QStringList lines; // after "Connection established"
    };
    // Neighbouring string literals without a comma join into one expected line, as "room " and
    // "2095104 bytes: fits" do. A lost comma would merge two lines without a compile error. Each
    // bundle needs its own file name, because all are written before the first case runs.
    std::vector<Case> cases{
        {"good bundle",
         writeBundle(model202Bundle(), "good.fw"),
         0,
         {"device: system type 202/0, standard bootloader",
          "image top.rbf (fpga, 3000 bytes): medium 0 (SFS): new file top.rbf, room 4192768 bytes: fits",
          "image app.bin (mcu, 5000 bytes): medium 1 (CodeA): replaces mcu.bin (49452 bytes) as app.bin, "
          "room "
          "2095104 bytes: fits",
          "settings: invariants on medium 0 rewritten; sets fpga_filename = top.rbf; carried over: "
          "ethernet/mac",
          "The upgrade would go ahead; nothing was written"}},
        {"other system type",
         writeBundle(model202Bundle(203), "other.fw"),
         1,
         {"device: system type 202/0, standard bootloader",
          "The upgrade would fail: Invalid system type: the file is for 203/0, this unit is 202/0"}},
        {"image too large for its medium",
         writeBundle(tooLarge, "large.fw"),
         1,
         {"device: system type 202/0, standard bootloader",
          "image top.rbf (fpga, 3000 bytes): medium 0 (SFS): new file top.rbf, room 4192768 bytes: fits",
          "image big.bin (mcu, 3000000 bytes): medium 1 (CodeA): replaces mcu.bin (49452 bytes) as big.bin, "
          "room "
          "2095104 bytes: big.bin (3000000 bytes) does not fit in the CodeA on medium 1: it needs 3000320 "
          "bytes, "
          "room for 2095104",
          "settings: invariants on medium 0 stay as they are (no image sets a value)",
          "The upgrade would fail: big.bin (3000000 bytes) does not fit in the CodeA on medium 1: it needs "
          "3000320 "
          "bytes, room for 2095104"}},
    };
    BundleWriter mcuOnSfs;
    mcuOnSfs.addImage(202, 0, bundleImage("top.rbf", "fpga", 0, pattern(3000, 1)));
    // An mcu image aimed at medium 0, where the other bundles put their mcu image on medium 1. It
    // would fit by size; the plan refuses it for its type.
    mcuOnSfs.addImage(202, 0, bundleImage("boot.bin", "mcu", 0, pattern(2000, 2)));
    // The same words are expected twice, in the image's own line and as the reason of the whole
    // plan.
    const QString hidden =
        "boot.bin (mcu) cannot be written to the SFS on medium 0: type 0 marks a free entry in "
        "an SFS: the file would not be listed";
    cases.push_back(
        {"image the SFS would not list",
         writeBundle(mcuOnSfs, "hidden.fw"),
         1,
         {"device: system type 202/0, standard bootloader",
          "image top.rbf (fpga, 3000 bytes): medium 0 (SFS): new file top.rbf, room 4192768 bytes: fits",
          "image boot.bin (mcu, 2000 bytes): medium 0 (SFS): " + hidden,
          "settings: invariants on medium 0 stay as they are (no image sets a value)",
          "The upgrade would fail: " + hidden}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The index comes from the address of `c`, so the loop must bind by reference; a copy
        // would give a meaningless number. The files device0.state, device1.state and so on keep
        // one case's state out of the next.
        const QString state = path(QString("device%1.state").arg(&c - cases.data()));
        Devsim device(env, {"--model", "202", "--tcp", "127.0.0.1:0", "--state", state, "--dump-requests"});

        const Result r = cli({"upload", device.address, c.fw, "--dry-run"});
        EXPECT_EQ(r.code, c.code) << r.err.toStdString();
        EXPECT_EQ(r.out, QStringList{"Connection established"} + c.lines);
        // The comparison is case-sensitive: stderr has the sentence with a small "the", stdout
        // with a capital.
        if (c.code != 0) {
            EXPECT_TRUE(r.err.contains("the upgrade would fail: ")) << r.err.toStdString();
        }

        const Result json = cli({"upload", device.address, c.fw, "--dry-run", "--json"});
        EXPECT_EQ(json.code, c.code);
        // With --json the plan is the only line on stdout, without "Connection established" before
        // it. The assertion also guards the [0] below.
        ASSERT_EQ(json.out.size(), 1) << json.out.join('\n').toStdString();
        const QJsonObject doc = jsonLines(json.out)[0];
        EXPECT_EQ(doc["document"].toString(), "upload_plan");
        EXPECT_EQ(doc["system_type"].toString(), "202/0");
        EXPECT_EQ(doc["would_succeed"].toBool(), c.code == 0);
        EXPECT_EQ(doc["would_change"].toBool(), c.code == 0);
        EXPECT_EQ(doc["exit"].toInt(), c.code);
        if (c.code == 0) {
            const QJsonArray images = doc["images"].toArray();
            // The images come in the order they were added to the bundle: top.rbf is new on its
            // medium, app.bin takes the place of mcu.bin.
            ASSERT_EQ(images.size(), 2);
            EXPECT_EQ(images[0].toObject()["action"].toString(), "add");
            EXPECT_EQ(images[1].toObject()["replaces"].toObject()["name"].toString(), "mcu.bin");
            EXPECT_EQ(doc["settings"].toObject()["changes"].toObject()["fpga_filename"].toString(),
                      "top.rbf");
        } else {
            // The JSON reason comes without the prefix; with it added, it must equal the last line
            // of the text plan.
            EXPECT_EQ("The upgrade would fail: " + doc["reason"].toString(), c.lines.back());
        }

        // A plan that says the upgrade would fail for a reason known before writing: the upload
        // itself stops there too, with the same reason and nothing written.
        if (c.code != 0 && std::string(c.name) != "image too large for its medium") {
            // The condition above picks the cases by name, so renaming the too-large case in the
            // table would make it run here as well.
            const Result upload = cli({"upload", device.address, c.fw});
            EXPECT_EQ(upload.code, 1);
            EXPECT_TRUE(upload.out.contains(doc["reason"].toString())) << upload.out.join('\n').toStdString();
            EXPECT_FALSE(upload.out.contains("Successfully done"));
        }

        const QString dump = device.stopAndRead();
        // An empty dump would also show no storage requests. Finding this request first proves
        // that the dump holds the device's traffic.
        EXPECT_TRUE(dump.contains("\n  3f 04")) << "the device was identified";
        EXPECT_EQ(storageRequests(dump), QStringList()) << dump.toStdString();
        EXPECT_TRUE(dump.contains(" requests, 0 writes")) << "the state's tally counts no write";
    }
}

TEST_F(CliTest, DryRunOfAnUnreachableDeviceIsOneDocumentToo) {
    const Result r =
        cli({"upload", "tlmx://127.0.0.1:1", writeBundle(model202Bundle()), "--dry-run", "--json"});
    // An unreachable device gives 3, while a plan that was made and would fail gives 1.
    EXPECT_EQ(r.code, 3);
    ASSERT_EQ(r.out.size(), 1);
    const QJsonObject doc = payload(jsonLines(r.out)[0], "tlmx://127.0.0.1:1");
    EXPECT_EQ(doc["document"].toString(), "upload_plan");
    EXPECT_FALSE(doc["would_succeed"].toBool());
    EXPECT_FALSE(doc["would_change"].toBool());
    EXPECT_EQ(doc["exit"].toInt(), 3);
    EXPECT_FALSE(doc["reason"].toString().isEmpty());
}

// The comparison of --skip-current needs files read back too: a secure bootloader refuses the run, and
// the dry run, which asks the very upgrade the run would make, says the same.
TEST_F(CliTest, SkipCurrentOfASecureBootloaderIsRefusedByTheRunAndItsDryRun) {
    BundleWriter sealed(BundleWriter::Form::Multibundle);
    sealed.addImage(static_cast<int32_t>(devsim::kSecureSystemType), 0,
                    testbytes::sealedImage("a.bin", 1, pattern(512, 1)));
    const QString fw = writeBundle(sealed, "sealed.fw");
    // stderr must contain this text, and the dry run's JSON reason must equal it exactly.
    const QString refusal = "--skip-current needs a standard bootloader: this one cannot read its files "
                            "back; nothing was written";
    // Numbers the state files skip0.state to skip3.state, so each of the four combinations starts
    // on a new device.
    int run = 0;
    for (const bool dryRun : {false, true}) {
        for (const bool json : {false, true}) {
            SCOPED_TRACE(std::string(dryRun ? "dry run, " : "run, ") + (json ? "json" : "text"));
            Devsim device(env, {"--model", QString::number(devsim::kSecureModel), "--tcp", "127.0.0.1:0",
                                "--state", path(QString("skip%1.state").arg(run++)), "--dump-requests"});
            QStringList args{"upload", device.address, fw, "--skip-current"};
            if (dryRun)
                args << "--dry-run";
            if (json)
                args << "--json";
            const Result r = cli(args);
            EXPECT_EQ(r.code, 1);
            EXPECT_TRUE(r.err.contains(refusal)) << r.err.toStdString();
            if (json) {
                // The real run's outcome is in its last JSON line, so back() serves both modes:
                // the dry run has "document" there, the run "outcome".
                const QJsonObject last = jsonLines(r.out).back();
                EXPECT_EQ(last["exit"].toInt(), 1);
                if (dryRun) {
                    EXPECT_EQ(last["document"].toString(), "upload_plan");
                    EXPECT_FALSE(last["would_succeed"].toBool());
                    EXPECT_EQ(last["reason"].toString(), refusal);
                } else {
                    EXPECT_EQ(last["outcome"].toString(), "failed");
                }
            } else {
                // This holds for the dry run too: the refusal comes before any plan line, and its
                // text goes to stderr.
                EXPECT_EQ(r.out, QStringList{"Connection established"});
            }
            const QString dump = device.stopAndRead();
            EXPECT_EQ(storageRequests(dump), QStringList()) << dump.toStdString();
        }
    }
}

// A secure bootloader cannot read its files back: --verify is refused once connected, before the
// upgrade sends anything that writes.
TEST_F(CliTest, VerifyOfASecureBootloaderIsRefusedBeforeAnyWrite) {
    BundleWriter sealed(BundleWriter::Form::Multibundle);
    sealed.addImage(static_cast<int32_t>(devsim::kSecureSystemType), 0,
                    testbytes::sealedImage("a.bin", 1, pattern(512, 1)));
    const QString fw = writeBundle(sealed, "sealed.fw");
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "text");
        // `json` is formatted as 0 or 1, which gives the two runs separate state files.
        Devsim device(env, {"--model", QString::number(devsim::kSecureModel), "--tcp", "127.0.0.1:0",
                            "--state", path(QString("secure%1.state").arg(json)), "--dump-requests"});
        QStringList args{"upload", device.address, fw, "--verify"};
        if (json)
            args << "--json";
        const Result r = cli(args);
        EXPECT_EQ(r.code, 1);
        // Checked in both output modes: --json does not take the refusal off stderr.
        EXPECT_TRUE(
            r.err.contains("--verify needs a standard bootloader: this one cannot read its files back; "
                           "nothing was written"))
            << r.err.toStdString();
        if (json) {
            const QJsonObject end = jsonLines(r.out).back();
            EXPECT_EQ(end["outcome"].toString(), "failed");
            EXPECT_EQ(end["exit"].toInt(), 1);
        } else {
            EXPECT_EQ(r.out, QStringList{"Connection established"});
        }
        const QString dump = device.stopAndRead();
        EXPECT_EQ(storageRequests(dump), QStringList()) << dump.toStdString();
        EXPECT_TRUE(dump.contains(" requests, 0 writes")) << dump.toStdString();
    }
}
