// Writes the seed corpora of the fuzz targets from what the tests use: the simulated devices'
// presets (their answers, media and settings) and the bundles the bundle tests build. Run once by
// hand (scripts/fuzz --seeds); the output is kept in fuzz/corpus/.
//
//   fuzz_seeds OUTPUT_DIR BUNDLE_FIXTURE_DIR

#include "devsim/bootloadersim.h"
#include "devsim/bundlewriter.h"
#include "devsim/rpusimulator.h"
#include "devsim/simfiles.h"
#include "devsim/simserver.h"
#include "l2bl/standardl2bldriver.h"
#include "log/log.h"
#include "rpu/rpudriver.h"
#include "storage/filesystemmanager.h"
#include "tolvekio/standardtlmx.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// Seeds stay small: a longer recording is cut (the target then meets a silent device).
constexpr size_t kMaxSeedBytes = 32 * 1024;

// Takes the bytes by value, so the cut leaves the caller's copy alone. A seed of the same name is
// overwritten.
void save(const fs::path& dir, const std::string& name, Bytes bytes) {
    fs::create_directories(dir);
    if (bytes.size() > kMaxSeedBytes)
        bytes.resize(kMaxSeedBytes);
    // The stream is a temporary, so the file is closed at the end of this statement.
    std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                      static_cast<std::streamsize>(bytes.size()));
}

// Records every answer in the scripted channel's format: command, u16 length, payload.
class RecordingTlmx : public tolvekio::Tlmx {
public:
    explicit RecordingTlmx(std::shared_ptr<tolvekio::StandardTlmx> inner) : m_inner(std::move(inner)) {}
    int32_t bytesAvailable() override { return m_inner->bytesAvailable(); }
    uint32_t receivePacket(std::vector<uint8_t>* payload) override {
        std::vector<uint8_t> scratch;
        // A caller may pass null when it does not want the payload, but the recording still needs
        // it.
        std::vector<uint8_t>& p = payload ? *payload : scratch;
        // Clears what the caller's vector held before, so that old bytes cannot end up in the
        // recording as part of this answer.
        p.clear();
        // When this throws, nothing is recorded, so a time-out leaves no trace in the seed.
        const uint32_t command = m_inner->receivePacket(&p);
        // A result of 0 is passed on to the driver but not recorded.
        if (command != 0) {
            recorded.push_back(static_cast<uint8_t>(command));
            // Low byte first, as FuzzInput::u16 reads it: a payload of 600 bytes is recorded as
            // 0x58 0x02.
            recorded.push_back(static_cast<uint8_t>(p.size()));
            recorded.push_back(static_cast<uint8_t>(p.size() >> 8));
            recorded.insert(recorded.end(), p.begin(), p.end());
        }
        return command;
    }
    // Goes through receivePacket so the answer is recorded. The caller's time limit is not used;
    // the inner channel's own limits apply.
    uint32_t receivePacketWithin(std::vector<uint8_t>* payload, uint32_t) override { return receivePacket(payload); }
    void sendPacket(uint8_t command, std::vector<uint8_t>* payload) override { m_inner->sendPacket(command, payload); }
    void setReadSize(int32_t bytes) override { m_inner->setReadSize(bytes); }
    void setPayloadAlignment(int32_t bytes) override { m_inner->setPayloadAlignment(bytes); }
    void cancel() override { m_inner->cancel(); }
    bool reopen() override { return m_inner->reopen(); }
    bool setSpeed(uint32_t bps) override { return m_inner->setSpeed(bps); }
    void setTimeout(uint32_t ms) override { m_inner->setTimeout(ms); }

    Bytes recorded;

private:
    std::shared_ptr<tolvekio::StandardTlmx> m_inner;
};

// Swallows every standard exception, so a step the simulator refuses does not stop the later ones
// and the answers recorded so far are kept.
template <class F>
void tolerant(F&& step) {
    try {
        step();
    } catch (const std::exception&) {
    }
}

std::shared_ptr<tolvekio::StandardTlmx> inProcess(devsim::SimServer& server, std::unique_ptr<tolvekio::IoLine> line) {
    (void)server;
    auto tlmx = std::make_shared<tolvekio::StandardTlmx>(std::move(line));
    // No pause on empty reads and a limit on receiving keep unanswered requests from holding up
    // the run.
    tlmx->setEmptyReadPauseMs(0);
    tlmx->setReceiveLimitMs(1000);
    return tlmx;
}

// The same steps as l2bl_fuzz, on a simulated bootloader.
void l2blSeeds(const fs::path& out) {
    for (int model : devsim::presetModels()) {
        auto sim = devsim::BootloaderSim::preset(model);
        devsim::SimServer server(sim);
        // The recorder sits between the driver and the simulator's channel, so it collects the
        // answers in the order the driver takes them.
        auto recorder = std::make_shared<RecordingTlmx>(inProcess(server, server.connectInProcess()));
        StandardL2blDriver driver(recorder);
        // Steps, order and arguments must stay those of the target. It replays the answers in
        // sequence, so a request made on one side only would shift every answer after it.
        tolerant([&] { driver.initialize("uart://COM1"); });
        tolerant([&] { driver.negotiateSpeed(); });
        tolerant([&] { driver.readBuffer(0, 0, 512); });
        tolerant([&] { driver.secureStartFile(1, {1, 2}, {3, 4}, {5, 6}); });
        tolerant([&] { driver.secureUploadBlock(Bytes(512, 7)); });
        tolerant([&] { driver.secureEndFile(); });
        FilesystemManager manager(driver.blockDeviceRegistry());
        tolerant([&] { manager.scan(); });
        for (int32_t i = 0; i < manager.fileSystemCount(); ++i) {
            auto fsys = manager.fileSystemAt(i);
            tolerant([&] {
                // The inner guard lets the remaining files be read when one fails; the outer one
                // covers the listing itself.
                for (const FileEntry& e : fsys->listFiles())
                    tolerant([&] { fsys->readFile(e.numId); });
            });
        }
        Bytes seed{0};
        seed.insert(seed.end(), recorder->recorded.begin(), recorder->recorded.end());
        save(out / "l2bl_fuzz", "model" + std::to_string(model), seed);
    }
}

// The same steps as rpu_fuzz, on a simulated running device.
void rpuSeeds(const fs::path& out) {
    for (int model : {18, 202, 203}) {
        auto sim = devsim::RpuSimulator::preset(model);
        // The simulated reboot takes no time.
        sim->setRebootMs(0);
        devsim::SimServer server(sim);
        auto recorder = std::make_shared<RecordingTlmx>(inProcess(server, sim->connectInProcess(server)));
        RpuDriver driver(recorder);
        tolerant([&] { driver.initialize(); });
        tolerant([&] { driver.writeFile(0, 0, "new.mcu", Bytes(700, 1)); });
        tolerant([&] { driver.writeFile(1, 1, "a-name-longer-than-sixteen.rbf", Bytes(1100, 2)); });
        tolerant([&] { driver.setFlags(1); });
        // No leading byte here: rpu_fuzz gives its whole input to the channel. The recording ends
        // after setFlags(1), so the target's later steps have no recorded answers.
        save(out / "rpu_fuzz", "model" + std::to_string(model), recorder->recorded);
    }
}

void tlmxSeeds(const fs::path& out) {
    // All frames are joined into one stream first and cut into chunks afterwards, so a chunk
    // border can fall anywhere inside a frame.
    Bytes frames;
    for (const Bytes& payload : {Bytes{}, Bytes{0x04}, Bytes(40, 0xA5), Bytes(600, 0x11)}) {
        // The empty payload is passed as null, which covers a frame without a payload.
        const Bytes f = tolvekio::StandardTlmx::frame(0x3F, payload.empty() ? nullptr : &payload);
        frames.insert(frames.end(), f.begin(), f.end());
    }
    frames.insert(frames.begin() + 7, {0x55, 0x00, 0x13}); // a false start
    // Each chunk is preceded by its length in one byte, so 255 is the largest size possible here.
    for (size_t chunk : {size_t(1), size_t(7), size_t(255)}) {
        Bytes seed;
        for (size_t at = 0; at < frames.size(); at += chunk) {
            // The last chunk may be shorter: 20 bytes in chunks of 7 become 7, 7 and 6.
            const size_t n = std::min(chunk, frames.size() - at);
            seed.push_back(static_cast<uint8_t>(n));
            seed.insert(seed.end(), frames.begin() + static_cast<std::ptrdiff_t>(at),
                        frames.begin() + static_cast<std::ptrdiff_t>(at + n));
            if (chunk == 7)
                seed.push_back(0); // an empty read between chunks
        }
        save(out / "tlmx_fuzz", "chunks" + std::to_string(chunk), seed);
    }
}

// Block size selectors of filesystem_fuzz.
int blockSizeSelector(uint32_t blockSize) {
    // Must match the table in filesystem_fuzz entry for entry, since the position is what goes
    // into the seed: 512 gives selector 8.
    static const uint32_t kBlockSizes[] = {0, 16, 31, 32, 52, 64, 128, 256, 512, 1024, 70000};
    for (int i = 0; i < 11; ++i)
        if (kBlockSizes[i] == blockSize)
            return i;
    // The target cannot choose this block size; the caller skips such a medium.
    return -1;
}

void mediaAndSettingsSeeds(const fs::path& out) {
    // The position in this table becomes the first byte of a settings seed. The closing 0 is used
    // for every model.
    static const int32_t kSettingsModels[] = {400, 202, 203, 210, 18, 0};
    for (int model : devsim::presetModels()) {
        auto sim = devsim::BootloaderSim::preset(model);
        const devsim::DeviceState state = sim->state();
        for (size_t m = 0; m < state.media.size(); ++m) {
            const devsim::SimMedium& medium = state.media[m];
            const devsim::SimListing listing = devsim::listMedium(medium);
            const int selector = blockSizeSelector(medium.blockSize);
            // This also skips the settings files on such a medium, as they are looked for further
            // down in the same pass.
            if (listing.kind == devsim::SimFsKind::None || selector < 0)
                continue;
            // The numbers follow the target's choice: 0 SFS, 1 CodeA, 2 Onefile.
            const uint8_t kind = listing.kind == devsim::SimFsKind::Sfs ? 0 : listing.kind == devsim::SimFsKind::CodeA ? 1 : 2;
            // With blocks of 1024 bytes, 24 of them and the 11 leading bytes make 24587, which
            // stays below kMaxSeedBytes.
            const uint32_t blocks = std::min<uint32_t>(medium.blockCount, 24);
            // Gives 0 when the medium's information is too short to hold the byte.
            auto infoByte = [&](size_t at) { return at < medium.info.size() ? medium.info[at] : uint8_t(0); };
            // Byte for byte the fields filesystem_fuzz reads before the contents. After the two
            // block numbers come the short-read block, 0xFFFF for no short reads, 0xFF for no
            // refused write, and 0x00 0x02, a file of 512 bytes to add.
            Bytes seed{kind, static_cast<uint8_t>(selector), static_cast<uint8_t>(blocks), infoByte(16), infoByte(12),
                       0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x02};
            // Stays inside medium.bytes, which holds blockSize * blockCount bytes, because
            // `blocks` is never above blockCount.
            seed.insert(seed.end(), medium.bytes.begin(),
                        medium.bytes.begin() + static_cast<std::ptrdiff_t>(size_t(blocks) * medium.blockSize));
            save(out / "filesystem_fuzz", "model" + std::to_string(model) + "-medium" + std::to_string(m), seed);

            for (const devsim::SimFile& file : listing.files) {
                if (file.name != "invariants")
                    continue;
                const auto bytes = devsim::readSimFile(medium, listing, file);
                if (!bytes)
                    continue;
                for (uint8_t i = 0; i < 6; ++i) {
                    // A file is saved once under its own model, if listed, and once under 0: model
                    // 202 gives seeds with first byte 1 and 5.
                    if (kSettingsModels[i] != model && kSettingsModels[i] != 0)
                        continue;
                    Bytes s{i};
                    s.insert(s.end(), bytes->begin(), bytes->end());
                    save(out / "settings_fuzz", "model" + std::to_string(model) + "-as" + std::to_string(kSettingsModels[i]), s);
                }
            }
        }
    }
}

// A file that cannot be opened gives an empty result, not an error.
Bytes fileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void bundleSeeds(const fs::path& out, const fs::path& fixtures) {
    for (const char* name : {"single.fw", "multi.fw"})
        save(out / "bundle_zip_fuzz", name, fileBytes(fixtures / name));

    devsim::BundleWriter multi(devsim::BundleWriter::Form::Multibundle);
    // The changelog and a.bin have the names and bytes of the members bundle_manifest_fuzz packs
    // beside its manifest, so this manifest's references also resolve there.
    multi.setComment("release 7").setBundleId("r7").setChangelog("changelog.txt", {'n', 'e', 'w', 0, 'x'});
    devsim::BundleImage fpga = devsim::bundleImage("a.bin", "fpga", 0, {1, 2, 3, 4});
    // Sets the encryption fields on this image alone; the values are only filler.
    fpga.encrypted = true;
    fpga.fileNumber = 3;
    fpga.hash = Bytes(8, 0xAB);
    fpga.fileKey = Bytes(4, 0xCD);
    fpga.iv = Bytes(4, 0xEF);
    multi.addImage(202, 1, fpga);
    // A second device names the same member with the same bytes, but as another type of image.
    multi.addImage(18, 0, devsim::bundleImage("a.bin", "mcu", 1, {1, 2, 3, 4}));
    devsim::BundleWriter single;
    single.addImage(400, 0, devsim::bundleImage("a.bin", "fpga", 0, {1, 2, 3, 4}));

    int n = 0;
    for (devsim::BundleWriter* w : {&multi, &single}) {
        const fs::path path = fs::temp_directory_path() / ("tolvek-seed-" + std::to_string(n) + ".fw");
        std::string error;
        // A failed write only costs the archive seed; the manifest is still saved below.
        if (w->write(path.string(), &error))
            save(out / "bundle_zip_fuzz", "written" + std::to_string(n), fileBytes(path));
        fs::remove(path);
        const std::string manifest = w->manifest();
        save(out / "bundle_manifest_fuzz", "written" + std::to_string(n), Bytes(manifest.begin(), manifest.end()));
        ++n;
    }
    // Declares XML 1.1 and puts the file element three unknown levels deep, unlike the manifests
    // taken from the writer.
    const std::string deep = "<?xml version=\"1.1\"?><firmware><meta_data/><g><g><g><file name=\"a.bin\"/></g></g></g></firmware>";
    save(out / "bundle_manifest_fuzz", "xml11", Bytes(deep.begin(), deep.end()));
}

// upgrade_plan_fuzz reads a device and a bundle from a few bytes each (see its layout). A model 202 as
// the presets lay it out, with the usual bundle; and the same with a freed AT entry before the settings.
void upgradePlanSeeds(const fs::path& out) {
    const Bytes usual{2,  0, 3, 60, 2,    5,    6, 1, 0, 0x00, 0x04, 1,    0,    1,    3,
                      60, 1, 2, 1,  0x00, 0x08, 7, 1, 2, 2,    30,   1,    0x40, 0x00, 3,
                      1,  1, 1, 0,  0x00, 0x0c, 5, 1, 6, 0,    1,    0x00, 0x10, 9,    0};
    save(out / "upgrade_plan_fuzz", "model202", usual);
    Bytes hole = usual;
    // This byte was 0 in `usual`. The inserted pair takes positions 13 and 14 and moves the rest
    // up by two, so a change to the bytes before it must shift both indexes.
    hole[12] = 1;                           // one damage to the SFS ...
    hole.insert(hole.begin() + 13, {0, 0}); // ... freeing its first entry
    save(out / "upgrade_plan_fuzz", "model202-freed-entry", hole);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: fuzz_seeds OUTPUT_DIR BUNDLE_FIXTURE_DIR\n");
        return 2;
    }
    setLogToStdout(false);
    setLogLevel(LOG_ERROR + 1);
    // Comes after the usage check, whose message goes to stderr and is not affected by this.
    if (!std::freopen("/dev/null", "w", stdout))
        return 1;
    const fs::path out = argv[1];
    // The generators share only the output folder and write to separate subfolders, so their order
    // does not matter.
    tlmxSeeds(out);
    l2blSeeds(out);
    rpuSeeds(out);
    mediaAndSettingsSeeds(out);
    bundleSeeds(out, argv[2]);
    upgradePlanSeeds(out);
    return 0;
}
