// The preset devices: media laid out by the storage library, read back by the simulator's own
// readers, and invariants the tool's settings code parses for each model.
#include "devsim/bootloadersim.h"

#include "settings/devicecontextfactory.h"
#include "settings/devicesettings.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QVariant>

using namespace devsim;

namespace {

// One medium of a device. Its place in the vector from layoutOf is the medium's index, and the
// order of its files counts as well.
struct Expected {
    SimFsKind kind;
    std::vector<std::pair<std::string, int32_t>> files; // (name, type)
};

std::vector<Expected> layoutOf(int model) {
    switch (model) {
    case 202:
    case 203:
    case 210:
        return {{SimFsKind::Sfs, {{"invariants", 2}}},
                {SimFsKind::CodeA, {{"mcu.bin", 0}}},
                {SimFsKind::Onefile, {{"config.ini", 0}}}};
    case 18:
        return {{SimFsKind::Sfs, {{"invariants", 2}}}, {SimFsKind::CodeA, {{"q-mcu.bin", 0}}}};
    case 400:
        return {{SimFsKind::Sfs, {{"invariants", 2}, {"pelkor.rbf", 1}}},
                {SimFsKind::Onefile, {{"lines.cfg", 0}}}};
    // A preset model without a case of its own is expected to have one empty Sfs medium. A new
    // model with more than that fails the test until its layout is added above.
    default:
        return {{SimFsKind::Sfs, {}}};
    }
}

// The device's invariants as the tool's settings code reads them for the model.
QSharedPointer<DeviceSettings> parsedByTheTool(const BootloaderSim& device) {
    // The context is picked by the system type in the device's configuration. A null result from
    // this function means one of three things: an unknown type, no invariants file, or a stream
    // the settings code rejects.
    const auto context = DeviceContextFactory().create(static_cast<int32_t>(device.config().systemType));
    if (!context)
        return {};
    auto settings = QSharedPointer<DeviceSettings>::create();
    // Registration has to come before parse: it tells the settings which chunks this model has. A
    // chunk nobody registered ends up in rawChunks, which a test below requires to be empty.
    context->configurator()->registerChunks(settings);
    const std::optional<std::vector<uint8_t>> bytes = device.readFile(0, "invariants");
    if (!bytes || !settings->parse(*bytes))
        return {};
    return settings;
}

QByteArray bytes(std::initializer_list<uint8_t> b) {
    // The size is passed explicitly, so zero bytes such as those in a MAC address do not cut the
    // array short. QByteArray copies the data, so the list may go away afterwards.
    return QByteArray(reinterpret_cast<const char*>(std::data(b)), static_cast<int>(b.size()));
}

} // namespace

TEST(SimPresets, EveryModelsMediaHoldConsistentFileSystemsWithItsFiles) {
    for (int model : presetModels()) {
        const auto device = BootloaderSim::preset(model);
        const std::vector<Expected> expected = layoutOf(model);
        // The counts must agree before the loop, which uses one index for both the device's media
        // and the expected ones.
        ASSERT_EQ(device->mediumCount(), expected.size()) << model;
        for (size_t i = 0; i < expected.size(); ++i) {
            const SimListing l = device->listing(i);
            EXPECT_EQ(l.kind, expected[i].kind) << model << " medium " << i;
            EXPECT_TRUE(l.valid) << model << " medium " << i << ": " << l.problem;
            EXPECT_TRUE(l.problem.empty()) << model << " medium " << i << ": " << l.problem;
            ASSERT_EQ(l.files.size(), expected[i].files.size()) << model << " medium " << i;
            for (size_t f = 0; f < l.files.size(); ++f) {
                EXPECT_EQ(l.files[f].name, expected[i].files[f].first) << model;
                EXPECT_EQ(l.files[f].type, expected[i].files[f].second) << model;
                EXPECT_TRUE(l.files[f].consistent) << model << " " << l.files[f].name;
            }
            // Information that a CodeA reader can use: header and first data block inside the medium.
            EXPECT_GE(device->medium(i).info.size(), 20u);
        }
        EXPECT_EQ(device->config().secure, model == kSecureModel);
        EXPECT_EQ(device->config().speeds, kDefaultSpeeds);
    }
    // A model number outside the presets throws instead of giving some default device.
    EXPECT_THROW(BootloaderSim::preset(201), std::invalid_argument);
}

TEST(SimPresets, InvariantsAreAChunkStreamTheToolParsesForTheModel) {
    struct Case {
        int model;
        std::vector<std::pair<std::string, std::string>> values; // as the simulator decodes them
    };
    // In model 18 the last three bytes of the MAC address, 12:34:56, are the low three bytes of
    // device_id 0x00123456.
    const Case cases[] = {
        {202, {{"fpga_filename", "top.rbf"}, {"ethernet/mac", "00:66:00:ca:00:01"}}},
        {18, {{"device_id", "0x00123456"}, {"ethernet/mac", "00:66:00:12:34:56"}}},
        {400, {{"device_id", "0x00400123"}, {"fpga_filename", "pelkor.rbf"}, {"lines_number", "4"}}},
    };
    for (const Case& c : cases) {
        const auto device = BootloaderSim::preset(c.model);
        const std::optional<SimInvariants> inv = device->invariants();
        ASSERT_TRUE(inv) << c.model;
        EXPECT_TRUE(inv->valid) << c.model << ": " << inv->problem;
        EXPECT_EQ(inv->chunks.front().tag, kTagVersion);
        // Whole lists are compared, so an extra value or a changed order fails too.
        EXPECT_EQ(inv->values, c.values) << c.model;

        const auto settings = parsedByTheTool(*device);
        ASSERT_TRUE(settings) << c.model;
        EXPECT_TRUE(settings->rawChunks().isEmpty()) << c.model << ": every chunk is one the model knows";
    }
    const auto s202 = parsedByTheTool(*BootloaderSim::preset(202));
    // The simulator shows the address as text, while the tool's settings hold it as six raw bytes.
    EXPECT_EQ(s202->value("ethernet/mac").toByteArray(), bytes({0x00, 0x66, 0x00, 0xCA, 0x00, 0x01}));
    // Only the beginning is compared, so whatever the parsed string may hold after the name is
    // accepted.
    EXPECT_TRUE(s202->value("fpga_filename").toString().startsWith("top.rbf"));
    const auto s18 = parsedByTheTool(*BootloaderSim::preset(18));
    EXPECT_EQ(s18->value("device_id").toUInt(), 0x00123456u);
}

TEST(SimPresets, OptionsMakeDevicesWithoutInvariantsOrWithoutAMac) {
    PresetOptions none;
    none.invariants = false;
    const auto bare = BootloaderSim::preset(202, none);
    // Leaving out the invariants must still give a formatted, valid file system that merely has no
    // files, unlike an erased medium.
    EXPECT_FALSE(bare->invariants());
    EXPECT_TRUE(bare->listing(0).valid);
    EXPECT_TRUE(bare->listing(0).files.empty());

    PresetOptions idOnly;
    idOnly.mac = false;
    idOnly.deviceId = 0x00123456;
    const auto noMac = BootloaderSim::preset(18, idOnly);
    ASSERT_TRUE(noMac->invariants());
    EXPECT_EQ(noMac->invariants()->value("device_id"), "0x00123456");
    EXPECT_FALSE(noMac->invariants()->has("ethernet/mac"));
    // The decoded value and the raw chunk are checked apart: a MAC chunk that was written but not
    // decoded would pass the line above.
    EXPECT_TRUE(noMac->invariants()->chunksWithTag(kTagMac).empty());
    const auto settings = parsedByTheTool(*noMac);
    ASSERT_TRUE(settings);
    // A missing MAC chunk is no parse error for the tool; the value just reads as empty.
    EXPECT_TRUE(settings->value("ethernet/mac").toByteArray().isEmpty());

    PresetOptions chosen;
    chosen.macAddress = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    chosen.fpgaFilename = "other.rbf";
    const auto custom = BootloaderSim::preset(202, chosen);
    EXPECT_EQ(custom->invariants()->value("ethernet/mac"), "02:11:22:33:44:55");
    EXPECT_EQ(custom->invariants()->value("fpga_filename"), "other.rbf");
}

TEST(SimPresets, InvariantsReaderFlagsDamagedStreams) {
    // The builder puts a 16-byte version chunk in front without being asked, so this stream is
    // that chunk followed by the device id chunk.
    const std::vector<uint8_t> good = InvariantsBuilder().deviceId(7).bytes();
    EXPECT_TRUE(decodeInvariants(good).valid);
    EXPECT_TRUE(decodeInvariants(InvariantsBuilder().deviceId(7).bytes(true)).valid) << "a zero tag ends it";

    // The last argument replaces the chunk's checksum with one that does not fit the data 1, 2, 3,
    // 4.
    const std::vector<uint8_t> badSum =
        InvariantsBuilder().chunk(kTagDeviceId, 1, {1, 2, 3, 4}, 0x99).bytes();
    EXPECT_FALSE(decodeInvariants(badSum).valid);
    // Every shorter prefix is tried, from the empty stream at n = 0 to the one lacking just its
    // last byte. At n = 16 the cut falls exactly between the two chunks and leaves nothing broken
    // to detect.
    for (size_t n = 0; n < good.size(); ++n) {
        const SimInvariants cut = decodeInvariants(std::vector<uint8_t>(good.begin(), good.begin() + n));
        if (n != 16) { // the version chunk alone is a whole stream
            EXPECT_FALSE(cut.valid) << n;
        }
    }
    // What remains is an intact device id chunk, so the refusal comes from the missing version
    // chunk alone.
    std::vector<uint8_t> noVersion(good.begin() + 16, good.end());
    EXPECT_FALSE(decodeInvariants(noVersion).valid);
}
