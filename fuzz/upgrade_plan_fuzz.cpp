// The dry run against the upgrade it describes. A fuzzed simulated bootloader (media of every kind
// and geometry, file systems laid out, then damaged) and a fuzzed bundle (types, media numbers,
// sizes, settings values); the upgrade's plan is made, then the same upgrade runs on the same device. They
// must agree: a plan that would fail ends in an upgrade that fails with the same reason and wrote
// nothing; a plan that would go ahead ends in an upgrade that is done, and the device then holds
// every image under the name and in the file system the plan said, and the settings it said.
// The device's contents are read with the simulator's own readers, not the tool's.

#include "fuzz/fuzzinput.h"

#include "devsim/bootloadersim.h"
#include "devsim/simfiles.h"
#include "devsim/simlayout.h"
#include "devsim/simpresets.h"
#include "devsim/simserver.h"
#include "l2bl/standardl2bldriver.h"
#include "tasks/task.h"
#include "tasks/upgradeplan.h"
#include "tolvekio/standardtlmx.h"

#include <QSharedPointer>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

namespace {

// A bundle held in memory: the manifest's files and the members' bytes.
class MemoryBundle : public GenericBundle {
public:
    bool open(const QString&) override { return true; }
    void close() override {}
    BundleMetaData metaData() const override { return {}; }
    int32_t bundleCount() const override { return 1; }
    QList<SystemType> systemTypes() const override { return {systemType}; }
    QList<FileDescriptor> files(const SystemType& type) const override {
        return type == systemType ? descriptors : QList<FileDescriptor>();
    }
    QByteArray readFile(const QString& name) override { return members.value(name); }
    int64_t declaredSize(const QString& name) override {
        return members.contains(name) ? members.value(name).size() : -1;
    }
    QString changelog() override { return {}; }

    SystemType systemType;
    QList<FileDescriptor> descriptors;
    QMap<QString, QByteArray> members;
};

// The upgrade task, run on the calling thread: a thread per input would cost more than the upgrade.
class TaskHere : public Task {
public:
    using Task::Task;
    void runHere() { run(); }
};

// Says what differs, with the plan and the device as they are then, and stops the run.
[[noreturn]] void disagree(const std::string& what, const UpgradePlan& plan,
                           const devsim::BootloaderSim& device) {
    std::fprintf(stderr, "plan and upgrade disagree: %s\nplan:\n", what.c_str());
    for (const QString& line : plan.describe())
        std::fprintf(stderr, "  %s\n", line.toLocal8Bit().constData());
    std::fprintf(stderr, "reason: %s\ndevice:\n%s\n", plan.reason.toLocal8Bit().constData(),
                 device.dump().c_str());
    std::abort();
}

constexpr uint32_t kBlockSizes[] = {16, 64, 256, 512};
const char* const kTypes[] = {"mcu", "fpga", "gps_fw_1", "gps_fw_2", "FPGA"};
constexpr int kSfsTypes[] = {0, 1, 8, 9, 5, 2};

std::vector<uint8_t> bytesOf(fuzz::FuzzInput& in, size_t size) {
    std::vector<uint8_t> out(size);
    const uint8_t seed = in.u8();
    for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return out;
}

// One medium of a fuzzed kind and geometry, with files laid out and then, perhaps, damaged.
devsim::SimMedium fuzzMedium(fuzz::FuzzInput& in, bool& settingsPlaced) {
    const uint8_t kind = in.u8() % 4;
    const uint32_t blockSize = kBlockSizes[in.u8() % 4];
    const uint32_t blockCount = 2 + in.u8() % 62;
    const uint32_t types[] = {devsim::kMediumSfs | 2, devsim::kMediumCodeA | 1, devsim::kMediumOnefile | 3,
                              0x100};
    devsim::SimMedium m = devsim::SimMedium::erased(types[kind], blockSize, blockCount);
    try {
        if (kind == 0) {
            std::vector<devsim::LayoutFile> files;
            const int count = in.u8() % 4;
            for (int i = 0; i < count; ++i) {
                const int type = kSfsTypes[in.u8() % 6];
                if (type == 2 && !settingsPlaced) {
                    devsim::InvariantsBuilder inv;
                    inv.fpgaFilename(std::string(1 + in.u8() % 40, 'f'));
                    if (in.u8() & 1)
                        inv.mac({0, 0x66, 1, 2, 3, 4});
                    files.push_back({"02.invariants", inv.bytes()});
                    settingsPlaced = true;
                    continue;
                }
                char name[16];
                std::snprintf(name, sizeof name, "%02d.f%d", type, i);
                files.push_back({name, bytesOf(in, in.u16() % (blockSize * 6))});
            }
            devsim::layoutSfs(m, files);
            // Damage: a freed entry, a moved or resized run.
            for (int patches = in.u8() % 3; patches > 0; --patches) {
                std::vector<uint8_t> at = m.block(1);
                const size_t entry = (in.u8() % 4) * 32;
                if (entry + 32 > at.size())
                    break;
                switch (in.u8() % 3) {
                case 0:
                    at[entry] = 0;
                    break;
                case 1:
                    at[entry + 16] = in.u8();
                    break;
                default:
                    at[entry + 20] = in.u8() % 16;
                    break;
                }
                m.setBlock(1, at);
            }
            m.info = devsim::mediumInfo(m);
        } else if (kind == 1) {
            const uint32_t header = in.u8() % blockCount;
            const uint32_t first = in.u8() % blockCount;
            if (in.u8() & 1)
                devsim::layoutCodeA(m, header, first, "old.bin", bytesOf(in, in.u16() % (blockSize * 8)));
            if (in.u8() % 8 != 0) // else the device does not describe it
                m.info = devsim::mediumInfo(m, first, header);
        } else if (kind == 2) {
            if (in.u8() & 1)
                devsim::layoutOnefile(m, "config.ini", bytesOf(in, in.u16() % (blockSize * 4)));
            m.info = devsim::mediumInfo(m);
        } else {
            m.info = devsim::mediumInfo(m);
        }
    } catch (const std::exception&) {
        // A geometry the layout cannot use: the medium stays as far as it got.
    }
    return m;
}

// The device medium behind each file system position.
std::vector<size_t> slotsOf(const devsim::DeviceState& state) {
    std::vector<size_t> mediumSlots;
    for (size_t i = 0; i < state.media.size(); ++i) {
        const devsim::SimFsKind kind = devsim::fsKindOf(state.media[i].type);
        if (kind != devsim::SimFsKind::None)
            mediumSlots.push_back(i);
    }
    return mediumSlots;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet();
    fuzz::FuzzInput in(data, size);

    // A model 202's identity, laid out once: its media are replaced below.
    static const devsim::DeviceConfig identity = devsim::makePreset(202).config;
    devsim::DeviceState state;
    state.config = identity;
    bool settingsPlaced = false;
    for (int count = 1 + in.u8() % 3; count > 0; --count)
        state.media.push_back(fuzzMedium(in, settingsPlaced));
    const std::vector<size_t> mediumSlots = slotsOf(state);

    auto device = std::make_shared<devsim::BootloaderSim>(state);
    devsim::SimServer server(device);
    auto tlmx = std::make_shared<tolvekio::StandardTlmx>(server.connectInProcess());
    QSharedPointer<L2blDriver> driver(new StandardL2blDriver(tlmx));
    try {
        if (!driver->initialize("uart://COM1"))
            return 0;
    } catch (const std::exception&) {
        return 0;
    }

    auto bundle = QSharedPointer<MemoryBundle>::create();
    bundle->systemType = driver->systemType();
    if (in.u8() % 32 == 0)
        bundle->systemType.type += 1;
    for (int count = 1 + in.u8() % 3, i = 0; i < count; ++i) {
        FileDescriptor f;
        f.name = QString("img%1.bin").arg(i);
        f.type = kTypes[in.u8() % 5];
        f.media_num = in.u8() % 4;
        const QByteArray bytes = QByteArray::fromStdString([&] {
            const std::vector<uint8_t> b = bytesOf(in, in.u16() % 3000);
            return std::string(b.begin(), b.end());
        }());
        if (in.u8() & 1) {
            f.invariant_filename_key = "fpga_filename";
            f.invariant_filename_value = QString(1 + in.u8() % 200, QChar('v'));
        }
        bundle->members.insert(f.name, bytes);
        bundle->descriptors.append(f);
    }

    // The plan is the upgrade's own, on the scan of the unit it then writes through.
    std::unique_ptr<TaskHere> task;
    try {
        task = std::make_unique<TaskHere>(driver, bundle);
    } catch (const std::exception&) {
        return 0; // the device could not be read: there is no upgrade to compare with
    }
    task->setKeepSettingsCopy(false);
    UpgradePlan plan;
    bool planThrew = false;
    try {
        const QList<OperationPlan> plans = task->plan();
        if (plans.size() != 1 || !plans.first().upgrade)
            disagree("the upgrade's plan is no upgrade plan", plan, *device);
        plan = *plans.first().upgrade;
    } catch (const std::exception&) {
        planThrew = true;
    }
    if (device->tally().writes != 0)
        disagree("the plan wrote to the device", plan, *device);

    task->runHere();
    const TaskOutcome outcome = task->outcome();
    const uint64_t writes = device->tally().writes;

    if (planThrew || !plan.wouldSucceed()) {
        if (outcome.kind == TaskOutcomeKind::Done)
            disagree("the plan would fail (" + plan.reason.toStdString() + "), the upgrade was done", plan,
                     *device);
        if (writes != 0)
            disagree("the plan would fail (" + plan.reason.toStdString() + "), the upgrade wrote " +
                         std::to_string(writes) + " times and said: " + outcome.reason.toStdString(),
                     plan, *device);
        if (!planThrew && outcome.reason != plan.reason)
            disagree("the plan says \"" + plan.reason.toStdString() + "\", the upgrade \"" +
                         outcome.reason.toStdString() + "\"",
                     plan, *device);
        return 0;
    }
    if (outcome.kind != TaskOutcomeKind::Done)
        disagree("the plan would go ahead, the upgrade failed: " + outcome.reason.toStdString(), plan,
                 *device);

    // Each image the device should now hold (a later one into the same file takes its place).
    std::map<std::pair<int32_t, QString>, int> last;
    for (int i = 0; i < plan.images.size(); ++i) {
        const ImagePlan& image = plan.images[i];
        const bool single = image.fileSystem != "SFS";
        last[{image.medium, single ? QString() : image.type}] = i;
    }
    for (const auto& [key, i] : last) {
        const ImagePlan& image = plan.images[i];
        const devsim::SimMedium medium = device->medium(mediumSlots.at(static_cast<size_t>(image.medium)));
        const devsim::SimListing listing = devsim::listMedium(medium);
        const QByteArray expected = bundle->members.value(image.name);
        if (expected.isEmpty() && image.fileSystem == "Onefile")
            continue; // an empty Onefile file lists nothing
        bool found = false;
        for (const devsim::SimFile& file : listing.files) {
            if (file.name != image.storedName.toStdString())
                continue;
            // An empty file is its listing: size 0 (an SFS reads it as its reservation, of any length).
            if (expected.isEmpty() && file.size == 0) {
                found = true;
                break;
            }
            const auto contents = devsim::readSimFile(medium, listing, file);
            found = contents && std::string(contents->begin(), contents->end()) == expected.toStdString();
            if (found)
                break;
        }
        if (!found)
            disagree("the device does not hold " + image.name.toStdString() + " as " +
                         image.storedName.toStdString() + " on medium " + std::to_string(image.medium),
                     plan, *device);
    }
    if (plan.settings.rewritten) {
        const auto settings = device->invariants();
        if (!settings || !settings->valid)
            disagree("the settings the plan rewrote are missing or damaged", plan, *device);
        if (settings->value("fpga_filename") != plan.settings.changes.back().second.toStdString())
            disagree("the settings hold fpga_filename " + settings->value("fpga_filename"), plan, *device);
    }
    return 0;
}
