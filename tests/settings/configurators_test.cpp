// Per-model configurators and the device context factory.

#include "tests/settings/settingsbytes.h"

#include "settings/configurators.h"
#include "settings/devicecontextfactory.h"
#include "settings/devicesettings.h"
#include "settings/devicesettingsscheme.h"

#include <gtest/gtest.h>

namespace {

using settingstest::Bytes;
using settingstest::cat;
using settingstest::chunk;
using settingstest::kVersionChunk;

// Registers each model's chunks with a settings container and checks the result through the bytes
// it parses and writes. The same configurators also fill a scheme with field descriptions,
// replacing whatever it held. The last tests cover the factory, which turns a system type into a
// context holding a configurator, or into no context at all.
TEST(ConfiguratorTest, TolvekQ_ParsesIdAndMacAndKeepsFpgaRaw) {
    auto settings = QSharedPointer<DeviceSettings>::create();
    TolvekQInvariants().registerChunks(settings);
    const Bytes id = chunk(0x20204449, 1, {0x78, 0x56, 0x34, 0x12});
    const Bytes mac = chunk(0x43414D45, 0, {2, 0, 0, 0, 0, 1, 0, 0});
    const Bytes fpga = chunk(0x41475046, 1, {'t', 'o', 'p', 0});
    // The chunks arrive in the reverse of the order in which they are written back below.
    ASSERT_TRUE(settings->parse(cat({kVersionChunk, fpga, mac, id})));
    EXPECT_EQ(settings->value("device_id").toUInt(), 0x12345678u);
    // The length is given because the address contains zero bytes, at which a plain C string would
    // end.
    EXPECT_EQ(settings->value("ethernet/mac").toByteArray(), QByteArray("\x02\0\0\0\0\x01", 6));
    // This model registers no chunk for that tag, so no value appears, but the bytes are kept and
    // written after the registered chunks.
    EXPECT_FALSE(settings->value("fpga_filename").isValid());
    EXPECT_EQ(settings->serialize(false), cat({kVersionChunk, id, mac, fpga}));
}

TEST(ConfiguratorTest, TolvekS_SerializesEmptyFpgaAndZeroMacWithoutParse) {
    auto settings = QSharedPointer<DeviceSettings>::create();
    TolvekSInvariants().registerChunks(settings);
    // Nothing was parsed or set, yet both chunks are written. The file name has length 0 and only
    // its 12-byte header; the address has length 8 and eight zero bytes.
    const Bytes expected = cat({kVersionChunk,
                                {0x46, 0x50, 0x47, 0x41, 0, 0, 0, 0, 0, 1, 0, 0},
                                {0x45, 0x4D, 0x41, 0x43, 8, 0, 0, 0, 0, 0, 0, 0},
                                Bytes(8, 0)});
    EXPECT_EQ(settings->serialize(false), expected);
}

TEST(ConfiguratorTest, RegisteredChunksPerModelInOrder) {
    struct Case {
        const char* model;
        std::shared_ptr<Configurator> configurator;
        Bytes tags; // first byte of each tag, in serialization order
    };
    const Case cases[] = {
        {"Pelkor", std::make_shared<PelkorInvariant>(), {'I', 'F', 'L'}},
        {"TolvekR", std::make_shared<TolvekRInvariants>(), {'I', 'F', 'C'}},
        {"TolvekS", std::make_shared<TolvekSInvariants>(), {'F', 'E'}},
        {"TolvekQ", std::make_shared<TolvekQInvariants>(), {'I', 'E'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        auto settings = QSharedPointer<DeviceSettings>::create();
        c.configurator->registerChunks(settings);
        const Bytes out = settings->serialize(false);
        Bytes tags;
        // Skips the version chunk, then steps from header to header: 12 bytes plus the payload
        // length held lowest byte first at offset 4. An 8-byte payload moves on by 20. The
        // condition makes sure a whole header is there before it is read.
        for (size_t pos = kVersionChunk.size(); pos + 12 <= out.size();) {
            tags.push_back(out[pos]);
            pos += 12 + (out[pos + 4] | out[pos + 5] << 8);
        }
        EXPECT_EQ(tags, c.tags);
    }
}

TEST(ConfiguratorTest, RegisterChunksTwiceRegistersEveryChunkTwice) {
    auto settings = QSharedPointer<DeviceSettings>::create();
    TolvekQInvariants q;
    q.registerChunks(settings);
    const size_t once = settings->serialize(false).size();
    q.registerChunks(settings);
    // Chunks are not checked for duplicates, so the second call doubles all the output except the
    // version chunk, which is written once. A container should therefore be registered once.
    EXPECT_EQ(settings->serialize(false).size(), once + (once - kVersionChunk.size()));
}

TEST(ConfiguratorTest, DescribeFieldsReplacesEarlierFields) {
    auto scheme = QSharedPointer<DeviceSettingsScheme>::create();
    scheme->addField({"old", "Old", "string", 1});
    // The field added above must be gone afterwards: describing a model starts the scheme afresh.
    // The later calls reuse the same scheme for the same reason.
    PelkorInvariant().describeFields(scheme);
    EXPECT_EQ(scheme->keys(), (QList<QString>{"device_id", "fpga_filename", "lines_number"}));
    const SettingsField lines = scheme->field("lines_number");
    EXPECT_EQ(lines.label, "Lines");
    EXPECT_EQ(lines.type, "int:1:8");
    EXPECT_EQ(lines.flag, 1);

    TolvekSInvariants().describeFields(scheme);
    EXPECT_EQ(scheme->keys(), (QList<QString>{"fpga_filename", "ethernet/mac"}));
    EXPECT_EQ(scheme->field("ethernet/mac").type, "byte:6");
    TolvekRInvariants().describeFields(scheme);
    EXPECT_EQ(scheme->field("channels_number").type, "int:1:6");
    TolvekQInvariants().describeFields(scheme);
    EXPECT_EQ(scheme->keys(), (QList<QString>{"device_id", "ethernet/mac"}));
}

TEST(DeviceContextFactoryTest, MapsSystemTypesToConfigurators) {
    DeviceContextFactory factory;
    for (int32_t type : {202, 203, 210}) {
        auto ctx = factory.create(type);
        ASSERT_TRUE(ctx) << type;
        EXPECT_EQ(ctx->systemType(), type);
        // The cast checks which kind of configurator was chosen; these three system types share
        // one kind.
        EXPECT_TRUE(std::dynamic_pointer_cast<TolvekSInvariants>(ctx->configurator())) << type;
    }
    EXPECT_TRUE(std::dynamic_pointer_cast<PelkorInvariant>(factory.create(400)->configurator()));
    EXPECT_TRUE(std::dynamic_pointer_cast<TolvekQInvariants>(factory.create(18)->configurator()));
    // Each context gets a configurator of its own. Both temporaries live until the comparison is
    // done, so equal addresses could not come from reused memory.
    EXPECT_NE(factory.create(202)->configurator(), factory.create(202)->configurator());
}

TEST(DeviceContextFactoryTest, UnknownSystemTypesGiveNoContext) {
    DeviceContextFactory factory;
    // Includes direct neighbours of known types, such as 19 beside 18, 201 beside 202 and 401
    // beside 400, so matching by range would fail here.
    for (int32_t type : {0, 401, -1, 19, 201}) {
        EXPECT_FALSE(factory.create(type)) << type;
    }
}

TEST(DeviceContextFactoryTest, NoSystemTypeGivesTolvekR) {
    DeviceContextFactory factory;
    // Scans a whole range and not just the known types, so a new mapping to this configurator
    // within it would be noticed. Types without a context are skipped.
    for (int32_t type = -1; type <= 1024; ++type) {
        auto ctx = factory.create(type);
        if (ctx) {
            EXPECT_FALSE(std::dynamic_pointer_cast<TolvekRInvariants>(ctx->configurator())) << type;
        }
    }
}

} // namespace
