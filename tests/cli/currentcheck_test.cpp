// upload --verify and --skip-current judge what the unit will read: the file a comparison reads is
// the one the upgrade would write, a header stored wrong fails verification and is never current,
// an upgrade followed by two --skip-current runs writes nothing more on every model, and a read that
// fails during the comparison ends the run with the unit as it was. Devices are served from this
// process so that a test can lay out their media byte by byte.
#include "tests/cli/clifixture.h"

#include "tests/common/storeorder.h"

#include "devsim/bootloadersim.h"
#include "devsim/simlayout.h"
#include "devsim/simpresets.h"
#include "devsim/simserver.h"

#include <QJsonArray>

#include <algorithm>
#include <functional>

using namespace clitest;

namespace {

// A device served over TCP, with faults played as tolvek-devsim plays them.
struct Served {
    explicit Served(std::shared_ptr<devsim::BootloaderSim> device,
                    const std::vector<std::string>& faults = {})
        : sim(std::move(device)), before(countWrites()) {
        server = std::make_unique<devsim::SimServer>(sim, devsim::FaultPlan::parse(faults));
        address = QString("tlmx://127.0.0.1:%1").arg(server->listenTcp("127.0.0.1", 0));
    }
    // Requests that changed what the device stores, since it was served.
    uint64_t writes() const { return countWrites() - before; }
    uint64_t countWrites() const {
        const devsim::RequestTally t = sim->tally();
        return t.of("buffer-write") + t.of("store") + t.of("erase");
    }
    std::shared_ptr<devsim::BootloaderSim> sim;
    uint64_t before;
    std::unique_ptr<devsim::SimServer> server;
    QString address;
};

QJsonObject endOf(const Result& r) {
    const QList<QJsonObject> events = parseJsonLines(r.out);
    return events.isEmpty() ? QJsonObject() : events.back();
}

QString messagesOf(const Result& r) {
    QStringList texts;
    for (const QJsonObject& e : parseJsonLines(r.out)) {
        if (e["event"] == "message")
            texts << e["text"].toString();
    }
    return texts.join('|');
}

// A firmware file for `model` with an image for each kind of medium it has; the FPGA image names
// itself in the settings, which model 18 cannot keep.
BundleWriter bundleFor(int model) {
    const bool subtype1 = model == 203; // its firmware series is read as subtype 1
    BundleWriter w(subtype1 ? BundleWriter::Form::Multibundle : BundleWriter::Form::Firmware);
    const int32_t subtype = subtype1 ? 1 : 0;
    auto fpga = bundleImage("top.rbf", "fpga", 0, pattern(3000, 1));
    fpga.invariantKey = "fpga_filename";
    fpga.invariantValue = "top.rbf";
    w.addImage(model, subtype, fpga);
    switch (model) {
    case 18:
        w.addImage(model, subtype, bundleImage("main.bin", "mcu", 1, pattern(5000, 2)));
        break;
    case 400:
        w.addImage(model, subtype, bundleImage("lines.cfg", "mcu", 1, pattern(700, 3)));
        break;
    default:
        w.addImage(model, subtype, bundleImage("main.bin", "mcu", 1, pattern(5000, 2)));
        w.addImage(model, subtype, bundleImage("cfg.ini", "mcu", 2, pattern(600, 4)));
        break;
    }
    return w;
}

// Medium `index` of `sim` as `change` makes it.
void alterMedium(devsim::BootloaderSim& sim, size_t index,
                 const std::function<void(devsim::SimMedium&)>& change) {
    sim.modify([&](devsim::DeviceState& s) { change(s.media.at(index)); });
}

void eraseMedium(devsim::SimMedium& m) {
    std::fill(m.bytes.begin(), m.bytes.end(), 0xFF);
}

// A Onefile medium whose header holds no file and no name.
void emptyOnefile(devsim::SimMedium& m) {
    devsim::layoutOnefile(m, "", {});
}

} // namespace

// The second run right after a successful upgrade is current, and so is the third, on every model
// and whatever the media held before: the names and settings the upgrade stores are the ones the
// comparison expects.
TEST_F(CliTest, AnUpgradeIsCurrentOnTheNextTwoRunsOnEveryModel) {
    struct State {
        const char* name;
        devsim::PresetOptions options;
        std::function<void(devsim::BootloaderSim&, int model)> craft;
    };
    devsim::PresetOptions noMac;
    noMac.mac = false;
    const std::vector<State> states{
        {"as made", {}, {}},
        {"single-file media empty",
         {},
         [](devsim::BootloaderSim& sim, int model) {
             // CodeA erased; Onefile with an empty, nameless header.
             if (model == 400) {
                 alterMedium(sim, 1, emptyOnefile);
                 return;
             }
             alterMedium(sim, 1, eraseMedium);
             if (model != 18)
                 alterMedium(sim, 2, emptyOnefile);
         }},
        {"no MAC address", noMac, {}},
    };
    for (int model : {202, 203, 210, 18, 400}) {
        const QString fw = writeBundle(bundleFor(model), QString("m%1.fw").arg(model));
        for (const State& state : states) {
            SCOPED_TRACE(std::to_string(model) + ", " + state.name);
            auto sim = devsim::BootloaderSim::preset(model, state.options);
            if (state.craft)
                state.craft(*sim, model);
            Served unit(sim);
            const Result first = cli({"upload", unit.address, fw, "--json"});
            ASSERT_EQ(first.code, 0) << first.err.toStdString() << messagesOf(first).toStdString();
            EXPECT_EQ(endOf(first)["outcome"].toString(), "done");
            const uint64_t written = unit.writes();
            for (int run = 2; run <= 3; ++run) {
                SCOPED_TRACE("run " + std::to_string(run));
                const Result again = cli({"upload", unit.address, fw, "--skip-current", "--json"});
                EXPECT_EQ(again.code, 0) << again.err.toStdString();
                const QJsonObject end = endOf(again);
                EXPECT_EQ(end["outcome"].toString(), "current") << messagesOf(again).toStdString();
                EXPECT_EQ(end["changed"], QJsonValue(false));
            }
            EXPECT_EQ(unit.writes(), written) << "a current unit is not written";
        }
    }
}

// A value the model's settings cannot hold is said so in the plan and is never the reason a unit
// is rewritten; a model without a MAC chunk is not given a made-up address.
TEST_F(CliTest, TheDryRunSaysWhichValuesTheModelCannotKeep) {
    {
        Served unit(devsim::BootloaderSim::preset(18));
        const Result plan = cli({"upload", unit.address, writeBundle(bundleFor(18), "q.fw"), "--dry-run"});
        EXPECT_EQ(plan.code, 0) << plan.err.toStdString();
        EXPECT_TRUE(
            plan.out.contains("settings: invariants on medium 0 stay as they are (fpga_filename: not kept "
                              "by model 18's settings)"))
            << plan.out.join('\n').toStdString();
        EXPECT_FALSE(plan.out.join('\n').contains("sets fpga_filename"));
        const Result json =
            cli({"upload", unit.address, writeBundle(bundleFor(18), "q.fw"), "--dry-run", "--json"});
        const QJsonObject settings = jsonLines(json.out).front()["settings"].toObject();
        EXPECT_EQ(settings["rewritten"], QJsonValue(false));
        EXPECT_EQ(settings["not_kept"].toArray(), QJsonArray{"fpga_filename"});
        EXPECT_EQ(unit.writes(), 0u);
    }
    {
        Served unit(devsim::BootloaderSim::preset(400));
        const Result plan = cli({"upload", unit.address, writeBundle(bundleFor(400), "p.fw"), "--dry-run"});
        EXPECT_EQ(plan.code, 0) << plan.err.toStdString();
        EXPECT_FALSE(plan.out.join('\n').contains("ethernet/mac")) << plan.out.join('\n').toStdString();
    }
}

// On an SFS with two files of the image's type, the upgrade replaces the first: a later file that
// holds the image's bytes does not make the unit current.
TEST_F(CliTest, TheComparisonReadsTheFileTheUpgradeWouldReplace) {
    BundleWriter w;
    auto fpga = bundleImage("top.rbf", "fpga", 0, pattern(3000, 1));
    w.addImage(202, 0, fpga);
    const QString fw = writeBundle(w);
    auto sim = devsim::BootloaderSim::preset(202);
    alterMedium(*sim, 0, [](devsim::SimMedium& m) {
        devsim::InvariantsBuilder inv;
        inv.fpgaFilename("top.rbf");
        devsim::layoutSfs(m, {{"02.invariants", inv.bytes()},
                              {"01.alt.rbf", pattern(100, 7)},
                              {"01.top.rbf", pattern(3000, 1)}});
    });
    Served unit(sim);
    // alt.rbf's reservation cannot take the image: the upgrade would fail, so the unit is not current.
    const Result plan = cli({"upload", unit.address, fw, "--dry-run", "--skip-current", "--json"});
    EXPECT_EQ(plan.code, 1);
    const QJsonObject doc = jsonLines(plan.out).front();
    EXPECT_EQ(doc["current"], QJsonValue(false)) << plan.out.join('\n').toStdString();
    EXPECT_EQ(doc["images"].toArray().at(0).toObject()["replaces"].toObject()["name"].toString(), "alt.rbf");
    const Result run = cli({"upload", unit.address, fw, "--skip-current", "--json"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(endOf(run)["outcome"].toString(), "failed") << messagesOf(run).toStdString();
    EXPECT_EQ(unit.writes(), 0u);
}

// A header byte the device stores wrong (and acknowledges) fails --verify naming the medium and the
// field; the unit is then never current, and the next --skip-current run repairs it.
TEST_F(CliTest, AHeaderStoredWrongFailsVerifyAndIsNeverCurrent) {
    // No value is set in the settings, so only the images decide whether the unit is current.
    BundleWriter w;
    w.addImage(202, 0, bundleImage("app.bin", "mcu", 1, pattern(5000, 2)));
    w.addImage(202, 0, bundleImage("cfg.ini", "mcu", 2, pattern(600, 4)));
    const QString fw = writeBundle(w);
    constexpr uint8_t kCodeA = 1, kOnefile = 2;
    Served clean(devsim::BootloaderSim::preset(202));
    ASSERT_EQ(cli({"upload", clean.address, fw}).code, 0);
    const std::vector<devsim::SimPacket> requests = clean.sim->requests();
    uint32_t codeAStores = 0;
    while (devsimtest::storePosition(requests, kCodeA, codeAStores + 1) != 0)
        ++codeAStores;
    const uint32_t codeAHeader = devsimtest::storePosition(requests, kCodeA, codeAStores); // written last
    const uint32_t onefileHeader = devsimtest::storePosition(requests, kOnefile, 1);       // block 0 first
    ASSERT_NE(codeAHeader, 0u);
    ASSERT_NE(onefileHeader, 0u);

    struct Case {
        const char* name;
        uint32_t store;
        int offset;
        QString failure; // the start of what follows "Verification failed: "
    };
    const std::vector<Case> cases{
        {"CodeA size", codeAHeader, 4,
         "app.bin on medium 1: the CodeA header's size is 4983, the image's 5000"},
        {"CodeA CRC-32", codeAHeader, 12, "app.bin on medium 1: the CodeA header's CRC-32 is"},
        {"CodeA name", codeAHeader, 16, "app.bin on medium 1: the CodeA header's name is"},
        {"CodeA name, last byte", codeAHeader, 20, "app.bin on medium 1: the CodeA header's name is"},
        {"Onefile name", onefileHeader, 1, "cfg.ini on medium 2: the Onefile header's checksum is"},
        {"Onefile checksum", onefileHeader, 31, "cfg.ini on medium 2: the Onefile header's checksum is"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Served unit(devsim::BootloaderSim::preset(202),
                    {"flip-stored@store:" + std::to_string(c.store) + "=" + std::to_string(c.offset)});
        const Result verified = cli({"upload", unit.address, fw, "--verify", "--json"});
        EXPECT_EQ(verified.code, 1);
        const QString reason = endOf(verified)["reason"].toString();
        const QString wanted = "Verification failed: " + c.failure;
        EXPECT_TRUE(reason.contains(wanted)) << reason.toStdString();
        // The device's own reading agrees that what it holds is not usable.
        const devsim::SimListing listing = unit.sim->listing(c.store == codeAHeader ? kCodeA : kOnefile);
        EXPECT_TRUE(!listing.valid || listing.files.empty() || !listing.files.front().consistent ||
                    c.offset == 16 || c.offset == 20)
            << listing.problem;

        const Result skip = cli({"upload", unit.address, fw, "--skip-current", "--json"});
        EXPECT_EQ(endOf(skip)["outcome"].toString(), "done") << messagesOf(skip).toStdString();
        const Result again = cli({"upload", unit.address, fw, "--skip-current", "--json"});
        EXPECT_EQ(endOf(again)["outcome"].toString(), "current") << messagesOf(again).toStdString();
    }
}

// A read that fails while the unit is compared ends the run: nothing is written, the unit keeps
// what it held, and the operator reads why.
TEST_F(CliTest, AReadThatFailsDuringTheComparisonWritesNothing) {
    const QString fw = writeBundle(bundleFor(202));
    Served clean(devsim::BootloaderSim::preset(202));
    ASSERT_EQ(cli({"upload", clean.address, fw}).code, 0);
    const devsim::DeviceState upgraded = clean.sim->state();
    // How many blocks a --skip-current run that finds the unit current loads.
    uint64_t loads = 0;
    {
        auto sim = std::make_shared<devsim::BootloaderSim>(upgraded);
        Served unit(sim);
        const uint64_t loadsBefore = sim->tally().of("load");
        const Result r = cli({"upload", unit.address, fw, "--skip-current", "--json"});
        ASSERT_EQ(endOf(r)["outcome"].toString(), "current") << messagesOf(r).toStdString();
        loads = sim->tally().of("load") - loadsBefore;
        ASSERT_GT(loads, 3u);
    }
    // Every load from the Nth on is refused: while planning, while comparing, at the last read.
    for (uint64_t n : {uint64_t{1}, loads / 2, loads - 1, loads}) {
        const std::string fault = "refuse@load:" + std::to_string(n) + "+";
        SCOPED_TRACE(fault);
        auto sim = std::make_shared<devsim::BootloaderSim>(upgraded);
        Served unit(sim, {fault});
        const Result r = cli({"upload", unit.address, fw, "--skip-current", "--json"});
        EXPECT_EQ(r.code, 1);
        const QJsonObject end = endOf(r);
        EXPECT_EQ(end["outcome"].toString(), "failed");
        EXPECT_EQ(end["changed"], QJsonValue(false));
        EXPECT_TRUE(end["reason"].toString().contains("Unable to read block"))
            << end["reason"].toString().toStdString();
        EXPECT_EQ(unit.writes(), 0u) << end["reason"].toString().toStdString();
        for (size_t m = 0; m < upgraded.media.size(); ++m)
            EXPECT_TRUE(sim->medium(m) == upgraded.media[m]) << "medium " << m;
    }
}

// Corner cases of what a single-file medium holds, each laid out byte by byte: the first
// --skip-current run does what the upgrade would do, the second finds the unit current, or both
// fail where the upgrade cannot write.
TEST_F(CliTest, SingleFileCornerCasesAreCurrentOnlyWhenTheUnitReadsTheImage) {
    struct Case {
        const char* name;
        devsim::BundleImage image;
        std::function<void(devsim::SimMedium&)> craft;
        size_t medium;
        const char* first; // the outcome of the first run: "done", "current" or "failed"
        const char* second;
    };
    const std::vector<Case> cases{
        {"Onefile file without a name, which a replacement keeps",
         bundleImage("cfg.ini", "mcu", 2, pattern(600, 4)),
         [](devsim::SimMedium& m) { devsim::layoutOnefile(m, "", pattern(600, 4)); }, 2, "current",
         "current"},
        {"empty 00.top.rbf for an empty top.rbf", bundleImage("top.rbf", "mcu", 2, {}),
         [](devsim::SimMedium& m) { devsim::layoutOnefile(m, "00.top.rbf", {}); }, 2, "done", "current"},
        {"image named \"\" on a CodeA", bundleImage("", "mcu", 1, pattern(900, 5)), [](devsim::SimMedium&) {},
         1, "done", "current"},
        {"0-byte image on a CodeA of unusable geometry", bundleImage("empty.bin", "mcu", 1, {}),
         [](devsim::SimMedium& m) {
             // Blocks too small for the header.
             m = devsim::SimMedium::erased(m.type, 32, 64);
             m.info = devsim::mediumInfo(m, 2, 1);
         },
         1, "failed", "failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BundleWriter w;
        w.addImage(202, 0, c.image);
        const QString fw = writeBundle(w);
        auto sim = devsim::BootloaderSim::preset(202);
        alterMedium(*sim, c.medium, c.craft);
        Served unit(sim);
        for (const char* expected : {c.first, c.second}) {
            const Result r = cli({"upload", unit.address, fw, "--skip-current", "--json"});
            EXPECT_EQ(endOf(r)["outcome"].toString(), expected) << messagesOf(r).toStdString();
        }
    }
}
