// The invariants container: stream parsing, serialization and the three error kinds.

#include "tests/settings/settingsbytes.h"

#include "settings/devicesettings.h"
#include "settings/devicesettingsexception.h"
#include "settings/ethernetmacchunk.h"
#include "settings/genericstringchunk.h"
#include "settings/genericuint32chunk.h"

#include "tolvekio/bytereader.h"

#include <gtest/gtest.h>

namespace {

using settingstest::Bytes;
using settingstest::cat;
using settingstest::chunk;
using settingstest::kVersionChunk;

// Drives a DeviceSettings container through its byte stream in both directions and pins bytes,
// values and error texts. Streams are built from chunks, each a twelve-byte header and a payload:
// chunk() frames well-formed ones, header() those whose length or checksum need not fit what
// follows. The fixture's container starts with no registered kinds, so tests that need typed
// values register them before parsing. Chunks matching no registered kind come back through
// rawChunks(), and malformed input surfaces as DeviceSettingsException, InvalidChecksum or
// StreamEndException.
constexpr uint32_t kIdTag = 0x20204449;

// The worked example: VERS, "ID  " with 0x01020304, "EMAC" with 00 11 22 33 44 55.
const Bytes kExampleStream = {
    0x56, 0x45, 0x52, 0x53, 0x04, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, //
    0x49, 0x44, 0x20, 0x20, 0x04, 0x00, 0x00, 0x00, 0x0A, 0x01, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01, //
    0x45, 0x4D, 0x41, 0x43, 0x08, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x11, 0x22, 0x33, //
    0x44, 0x55, 0x00, 0x00};

// Takes length and checksum as given, so a test can state values that the payload does not bear
// out. Numbers go low byte first: tag 0x20204449 becomes 49 44 20 20, "ID" and two spaces.
Bytes header(uint32_t tag, uint32_t length, uint8_t checksum, uint8_t version) {
    Bytes h;
    for (int i = 0; i < 4; ++i)
        h.push_back(static_cast<uint8_t>(tag >> (8 * i)));
    for (int i = 0; i < 4; ++i)
        h.push_back(static_cast<uint8_t>(length >> (8 * i)));
    h.insert(h.end(), {checksum, version, 0, 0});
    return h;
}

// The length is passed explicitly because the test MAC begins with a zero byte, where a C-string
// constructor would stop and give an empty array.
QByteArray qbytes(const Bytes& b) {
    return QByteArray(reinterpret_cast<const char*>(b.data()), int(b.size()));
}

class DeviceSettingsTest : public ::testing::Test {
protected:
    void registerIdAndMac() {
        settings.addChunk(
            QSharedPointer<DeviceSettingsChunk>(new GenericUint32Chunk("device_id", kIdTag, 1)));
        settings.addChunk(QSharedPointer<DeviceSettingsChunk>(new EthernetMacChunk()));
    }
    DeviceSettings settings;
};

// The 52 bytes are 12 + 4 for VERS, 12 + 4 for ID and 12 + 8 for EMAC, whose six address bytes are
// padded with two zeros. The checksum is the payload's sum: 4 + 3 + 2 + 1 gives 0x0A.
TEST_F(DeviceSettingsTest, Serialize_WorkedExampleGivesThe52Bytes) {
    registerIdAndMac();
    settings.setValue("device_id", QVariant(0x01020304u));
    settings.setValue("ethernet/mac", QVariant(qbytes({0x00, 0x11, 0x22, 0x33, 0x44, 0x55})));
    EXPECT_EQ(settings.serialize(false), kExampleStream);
}

TEST_F(DeviceSettingsTest, Parse_WorkedExampleGivesBothValuesAndRoundTrips) {
    registerIdAndMac();
    ASSERT_TRUE(settings.parse(kExampleStream));
    EXPECT_EQ(settings.value("device_id").toUInt(), 0x01020304u);
    EXPECT_EQ(settings.value("ethernet/mac").toByteArray(), qbytes({0x00, 0x11, 0x22, 0x33, 0x44, 0x55}));
    EXPECT_TRUE(settings.rawChunks().isEmpty());
    EXPECT_EQ(settings.serialize(false), kExampleStream);
}

TEST_F(DeviceSettingsTest, Serialize_EmptyContainerIsVersionChunkAndOptionalZeroTag) {
    EXPECT_EQ(settings.serialize(false), kVersionChunk);
    // The optional ending is a bare four-byte tag, not a full zero header; parse reports that form
    // as a truncated header, as the "bare zero tag" case expects.
    EXPECT_EQ(settings.serialize(true), cat({kVersionChunk, {0, 0, 0, 0}}));
}

TEST_F(DeviceSettingsTest, Parse_OnlyVersionChunkKeepsValuesAndEmptiesRawList) {
    registerIdAndMac();
    settings.setValue("device_id", QVariant(5u));
    // The unknown chunk gives the second parse something to clear: each parse replaces the raw
    // list, while a value whose chunk is absent stays as it was.
    ASSERT_TRUE(settings.parse(cat({kVersionChunk, chunk(0x11223344, 0, {1})})));
    ASSERT_EQ(settings.rawChunks().size(), 1);
    ASSERT_TRUE(settings.parse(kVersionChunk));
    EXPECT_TRUE(settings.rawChunks().isEmpty());
    EXPECT_EQ(settings.value("device_id").toUInt(), 5u);
}

TEST_F(DeviceSettingsTest, Parse_VersionChunkContentIsNotInterpreted) {
    ASSERT_TRUE(settings.parse(chunk(0x53524556, 9, {7, 0, 0, 0})));
    EXPECT_EQ(settings.serialize(false), kVersionChunk);
}

TEST_F(DeviceSettingsTest, Parse_UnknownChunksAreKeptByteForByteAfterRegisteredOnes) {
    registerIdAndMac();
    const Bytes raw1 = chunk(0x58585858, 3, {1, 2, 3});
    const Bytes raw2 = chunk(0x59595959, 0, {});
    const Bytes id = chunk(kIdTag, 1, {4, 3, 2, 1});
    const Bytes mac = chunk(0x43414D45, 0, {0, 0x11, 0x22, 0x33, 0x44, 0x55, 0, 0});
    ASSERT_TRUE(settings.parse(cat({kVersionChunk, raw1, id, raw2, mac})));
    ASSERT_EQ(settings.rawChunks().size(), 2);
    EXPECT_EQ(settings.serialize(true), cat({kVersionChunk, id, mac, raw1, raw2, {0, 0, 0, 0}}));
}

TEST_F(DeviceSettingsTest, Parse_RegisteredTagWithOtherVersionIsKeptRawAndWrittenTwice) {
    registerIdAndMac();
    // Tag and version must both match a registered kind. Version 2 therefore leaves device_id
    // unset, and the output holds the ID tag twice: version 1 with four zero bytes, then the
    // version 2 chunk as read.
    const Bytes idV2 = chunk(kIdTag, 2, {9, 0, 0, 0});
    ASSERT_TRUE(settings.parse(cat({kVersionChunk, idV2})));
    EXPECT_FALSE(settings.value("device_id").isValid());
    const Bytes emptyMac = chunk(0x43414D45, 0, Bytes(8, 0));
    EXPECT_EQ(settings.serialize(false),
              cat({kVersionChunk, chunk(kIdTag, 1, {0, 0, 0, 0}), emptyMac, idV2}));
}

TEST_F(DeviceSettingsTest, Parse_DuplicateTagLaterValueWinsAndIsWrittenOnce) {
    registerIdAndMac();
    ASSERT_TRUE(
        settings.parse(cat({kVersionChunk, chunk(kIdTag, 1, {1, 0, 0, 0}), chunk(kIdTag, 1, {2, 0, 0, 0})})));
    EXPECT_EQ(settings.value("device_id").toUInt(), 2u);
    const Bytes out = settings.serialize(false);
    EXPECT_EQ(out, cat({kVersionChunk, chunk(kIdTag, 1, {2, 0, 0, 0}), chunk(0x43414D45, 0, Bytes(8, 0))}));
}

TEST_F(DeviceSettingsTest, Parse_ZeroLengthChunkAcceptsAnyChecksumAndNextHeaderFollows) {
    registerIdAndMac();
    // An empty payload sums to 0, so 0xAB would fail if it were compared. Reading 7 shows that the
    // next chunk is taken directly after the twelve header bytes.
    ASSERT_TRUE(
        settings.parse(cat({kVersionChunk, header(0x58585858, 0, 0xAB, 0), chunk(kIdTag, 1, {7, 0, 0, 0})})));
    EXPECT_EQ(settings.value("device_id").toUInt(), 7u);
    ASSERT_EQ(settings.rawChunks().size(), 1);
    EXPECT_TRUE(settings.rawChunks()[0]->encode({}, 0).empty());
}

// Taking such a chunk for an empty one would read its payload as further chunks and write that
// garbage back to the unit: the file is unreadable instead, and the upgrade stops before writing.
TEST_F(DeviceSettingsTest, Parse_LengthWithTopBitSetMakesTheFileUnreadable) {
    registerIdAndMac();
    // The smallest and largest lengths with the top bit set, and one whose lower bits give a
    // plausible 4, so masking the bit off cannot pass. The message shows them unsigned: 0x80000000
    // as 2147483648.
    for (uint32_t length : {0x80000000u, 0xFFFFFFFFu, 0x80000004u}) {
        SCOPED_TRACE(length);
        DeviceSettings fresh;
        try {
            fresh.parse(
                cat({kVersionChunk, header(0x58585858, length, 0x12, 0), chunk(kIdTag, 1, {7, 0, 0, 0})}));
            FAIL() << "parsed";
        } catch (const InvalidChecksum&) {
            FAIL() << "wrong kind";
        } catch (const DeviceSettingsException& e) {
            EXPECT_EQ(std::string(e.what()), "chunk XXXX has an invalid length: " + std::to_string(length));
        }
    }
}

TEST_F(DeviceSettingsTest, Parse_ZeroTagWithFullHeaderEndsStreamAndIgnoresTheRest) {
    registerIdAndMac();
    // Behind the zero header stand a valid ID chunk holding 4 and two stray bytes: the value must
    // stay 3, and the strays must not raise a truncation error.
    ASSERT_TRUE(settings.parse(cat({kVersionChunk,
                                    chunk(kIdTag, 1, {3, 0, 0, 0}),
                                    header(0, 0, 0, 0),
                                    chunk(kIdTag, 1, {4, 0, 0, 0}),
                                    {0xDE, 0xAD}})));
    EXPECT_EQ(settings.value("device_id").toUInt(), 3u);
    EXPECT_TRUE(settings.rawChunks().isEmpty());
}

TEST_F(DeviceSettingsTest, Parse_FirstChunkNotVersionNamesTheTagInDecimal) {
    try {
        settings.parse(chunk(kIdTag, 1, {1, 0, 0, 0}));
        FAIL() << "no exception";
    } catch (const InvalidChecksum&) {
        FAIL() << "wrong kind";
    } catch (const DeviceSettingsException& e) {
        // 538985545 is 0x20204449, the ID tag as a number.
        EXPECT_STREQ(e.what(), "First chunk is not VersionChunk: 538985545");
    }
}

TEST_F(DeviceSettingsTest, Parse_ChecksumMismatchThrowsInvalidChecksumAndKeepsEarlierValues) {
    registerIdAndMac();
    Bytes bad = chunk(0x43414D45, 0, {1, 2, 3, 4, 5, 6, 0, 0});
    // Byte 8 is the header's checksum. The payload sums to 21, hex 15, and flipping the lowest bit
    // stores hex 14, the two numbers in the message.
    bad[8] ^= 1;
    try {
        settings.parse(cat({kVersionChunk, chunk(kIdTag, 1, {6, 0, 0, 0}), bad}));
        FAIL() << "no exception";
    } catch (const InvalidChecksum& e) {
        EXPECT_STREQ(e.what(), "chunk EMAC fails its checksum (stored 14, payload sums to 15)");
    }
    // Parsing is not all or nothing: the ID ahead of the bad chunk is already stored when the
    // exception leaves, so a caller may be left with part of the values.
    EXPECT_EQ(settings.value("device_id").toUInt(), 6u);
    EXPECT_FALSE(settings.value("ethernet/mac").isValid());
}

// Every way a device's stream can stop early ends in StreamEndException, never in a read past it,
// and says where: the caller names the file, the text names the chunk.
TEST_F(DeviceSettingsTest, Parse_TruncatedStreamsThrowStreamEndNamingTheChunk) {
    registerIdAndMac();
    const Bytes full = cat({kVersionChunk, chunk(kIdTag, 1, {1, 2, 3, 4})});
    struct Case {
        const char* what;
        Bytes stream;
        const char* text;
    };
    // The full stream is 32 bytes, so its first 20 leave 4 bytes of the second header, and
    // dropping the last 2 leaves half its payload. The chunk holding {1, 2} is framed correctly
    // and fails only when its kind reads four bytes. 0x7FFFFFFF is the largest length without the
    // top bit, so it counts as a missing payload, not an invalid length.
    const Case cases[] = {
        {"empty stream", {}, "the file is empty"},
        {"inside the first header", Bytes(kVersionChunk.begin(), kVersionChunk.begin() + 7),
         "the file ends inside the first chunk's header (7 of 12 bytes)"},
        {"inside the first payload", Bytes(kVersionChunk.begin(), kVersionChunk.end() - 1),
         "chunk VERS ends inside its payload (3 of 4 bytes)"},
        {"inside a later header", Bytes(full.begin(), full.begin() + 20),
         "the file ends inside the header of the chunk after VERS (4 of 12 bytes)"},
        {"inside a later payload", Bytes(full.begin(), full.end() - 2),
         "chunk ID ends inside its payload (2 of 4 bytes)"},
        {"one trailing byte", cat({full, {0}}),
         "the file ends inside the header of the chunk after ID (1 of 12 bytes)"},
        {"bare zero tag", cat({kVersionChunk, {0, 0, 0, 0}}),
         "the file ends inside the header of the chunk after VERS (4 of 12 bytes)"},
        {"length beyond the data", cat({kVersionChunk, header(0x58585858, 0x7FFFFFFF, 0, 0), {1, 2}}),
         "chunk XXXX ends inside its payload (2 of 2147483647 bytes)"},
        {"payload shorter than the kind reads", cat({kVersionChunk, chunk(kIdTag, 1, {1, 2})}),
         "chunk ID is shorter than its kind reads (2 bytes)"},
        {"a tag that spells nothing", cat({kVersionChunk, header(0x00010203, 8, 0, 0), {1}}),
         "chunk 0x00010203 ends inside its payload (1 of 8 bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            settings.parse(c.stream);
            ADD_FAILURE() << "parsed";
        } catch (const tolvekio::StreamEndException& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
}

// Random streams behind a valid version chunk: every outcome is true or one of the three errors.
TEST_F(DeviceSettingsTest, Parse_GarbageEndsInTheSpecifiedErrorsOnly) {
    registerIdAndMac();
    uint32_t seed = 12345;
    auto next = [&seed]() {
        // Unsigned arithmetic wraps at 32 bits, and the fixed seed repeats the same streams in
        // every run. The result comes from bits 16 to 23 because the lowest bits of such a
        // generator have short periods.
        seed = seed * 1103515245u + 12345u;
        return static_cast<uint8_t>(seed >> 16);
    };
    // Every garbage stream parses or ends in one of the two error families, never anything else;
    // the rounds reach all three outcomes, so the generator does exercise each path.
    int parsed = 0, settingsErrors = 0, streamEnds = 0;
    for (int round = 0; round < 2000; ++round) {
        Bytes stream = kVersionChunk;
        // From 0 to 63 bytes. With 0 the version chunk stands alone and parses; 1 to 11 cannot
        // fill a header and end the stream early; from 12 on, a non-zero tag with a length byte 7
        // of 0x80 or more gives an invalid length.
        const int n = next() % 64;
        for (int i = 0; i < n; ++i)
            stream.push_back(next() % 4 == 0 ? 0 : next());
        try {
            settings.parse(stream);
            ++parsed;
        } catch (const DeviceSettingsException&) {
            ++settingsErrors;
        } catch (const tolvekio::StreamEndException&) {
            ++streamEnds;
        } catch (const std::exception& e) {
            ADD_FAILURE() << "round " << round << ": unexpected " << e.what();
        }
    }
    EXPECT_GT(parsed, 0);
    EXPECT_GT(settingsErrors, 0);
    EXPECT_GT(streamEnds, 0);
    EXPECT_EQ(parsed + settingsErrors + streamEnds, 2000);
}

TEST_F(DeviceSettingsTest, Value_AbsentKeyIsInvalidWithEmptyConversions) {
    // An absent key converts to 0 just as a stored zero does, so isValid() is what tells them
    // apart.
    const QVariant v = settings.value("nothing");
    EXPECT_FALSE(v.isValid());
    EXPECT_EQ(v.toUInt(), 0u);
    EXPECT_TRUE(v.toString().isEmpty());
    EXPECT_TRUE(v.toByteArray().isEmpty());
}

} // namespace
