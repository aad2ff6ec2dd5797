// The typed chunk kinds and the field scheme.

#include "settings/devicesettings.h"
#include "settings/devicesettingsscheme.h"
#include "settings/ethernetmacchunk.h"
#include "settings/genericstringchunk.h"
#include "settings/genericuint32chunk.h"
#include "settings/gpsinvariantschunk.h"
#include "settings/memorytimingschunk.h"

#include "tolvekio/bytereader.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

// Checks the chunk kinds one at a time, then inside a container, and last the list of field
// descriptions. Encoding reads a chunk's keys from a set of values and returns payload bytes;
// decoding stores values under the same keys, and numbers travel lowest byte first. The kinds
// differ in how they treat missing values and short payloads, and the tests pin those differences
// down. The helper builds the byte array form in which a MAC address is kept among the values.
QByteArray qbytes(const Bytes& b) {
    return QByteArray(reinterpret_cast<const char*>(b.data()), int(b.size()));
}

TEST(GenericStringChunkTest, Encode_PadsUtf8ToMultipleOfFour) {
    GenericStringChunk chunk("fpga_filename", 0x41475046, 1);
    struct Case {
        QVariant value;
        Bytes payload;
    };
    // Padding fills up to the next multiple of four and adds nothing when the length already fits:
    // 3 bytes get one zero, 4 get none, 5 get three. It counts UTF-8 bytes and not characters, so
    // the single accented letter takes two bytes and two zeros.
    const Case cases[] = {
        {QVariant("rbf"), {0x72, 0x62, 0x66, 0x00}},
        {QVariant("abcd"), {0x61, 0x62, 0x63, 0x64}},
        {QVariant("abcde"), {0x61, 0x62, 0x63, 0x64, 0x65, 0, 0, 0}},
        {QVariant(QString::fromUtf8("\xC3\xA9")), {0xC3, 0xA9, 0, 0}},
        {QVariant(""), {}},
        {QVariant(), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.toString().toStdString());
        SettingsValues values;
        // An invalid value stands for a key that is absent, which must give an empty payload and
        // not an error.
        if (c.value.isValid())
            values.insert("fpga_filename", c.value);
        EXPECT_EQ(chunk.encode(values, 0), c.payload);
    }
}

TEST(GenericStringChunkTest, Decode_KeepsPaddingAsNulCharactersAndReencodesUnchanged) {
    GenericStringChunk chunk("fpga_filename", 0x41475046, 1);
    SettingsValues values;
    chunk.decode({0x72, 0x62, 0x66, 0x00}, values);
    const QString text = values.value("fpga_filename").toString();
    // The padding stays part of the text, so a decoded name does not compare equal to the plain
    // "rbf".
    ASSERT_EQ(text.size(), 4);
    EXPECT_EQ(text.at(3), QChar(0));
    EXPECT_EQ(chunk.encode(values, 0), (Bytes{0x72, 0x62, 0x66, 0x00}));
}

TEST(GenericUint32ChunkTest, EncodeAndDecode) {
    GenericUint32Chunk chunk("lines_number", 0x4E4E494C, 1);
    SettingsValues values;
    // A missing number is written as zero and still takes its four bytes.
    EXPECT_EQ(chunk.encode(values, 0), (Bytes{0, 0, 0, 0}));
    values.insert("lines_number", QVariant(258u));
    // 258 is 0x0102, stored as 02 01 00 00.
    EXPECT_EQ(chunk.encode(values, 0), (Bytes{0x02, 0x01, 0, 0}));
    // Bytes after the first four are ignored, while fewer than four throw.
    chunk.decode({0xFF, 0xFF, 0xFF, 0xFF, 0x99}, values);
    EXPECT_EQ(values.value("lines_number").toUInt(), 0xFFFFFFFFu);
    EXPECT_THROW(chunk.decode({1, 2, 3}, values), tolvekio::StreamEndException);
}

TEST(EthernetMacChunkTest, EncodePadsToEightAndKeepsLongerValuesWhole) {
    EthernetMacChunk chunk;
    SettingsValues values;
    // Without a value the chunk still has its full eight bytes, all zero.
    EXPECT_EQ(chunk.encode(values, 0), Bytes(8, 0));
    values.insert("ethernet/mac", qbytes({0x00, 0x11, 0x22, 0x33, 0x44, 0x55}));
    EXPECT_EQ(chunk.encode(values, 0), (Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0, 0}));
    // Eight is a minimum and not a fixed size: nine bytes are neither cut nor padded further.
    values.insert("ethernet/mac", qbytes({1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(chunk.encode(values, 0), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(EthernetMacChunkTest, DecodeTakesSixBytesAndIgnoresShortPayloads) {
    EthernetMacChunk chunk;
    SettingsValues values;
    // A known value is put in first, so that the short payload can be seen to leave it alone.
    // Unlike the number chunk, this one does not throw.
    values.insert("ethernet/mac", qbytes({9, 9, 9, 9, 9, 9}));
    chunk.decode({1, 2, 3, 4, 5}, values);
    EXPECT_EQ(values.value("ethernet/mac").toByteArray(), qbytes({9, 9, 9, 9, 9, 9}));
    chunk.decode({1, 2, 3, 4, 5, 6, 7, 8}, values);
    EXPECT_EQ(values.value("ethernet/mac").toByteArray(), qbytes({1, 2, 3, 4, 5, 6}));
}

TEST(GpsInvariantsChunkTest, DecodeIsSignedAndEncodeAddsZeroWord) {
    GpsInvariantsChunk chunk;
    EXPECT_EQ(chunk.chunkTag(), 0x20535047u);
    SettingsValues values;
    chunk.decode({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, values);
    // The stored type is checked as well as the value, because -1 depends on the word being read
    // as signed.
    EXPECT_EQ(values.value("gps/source").userType(), QMetaType::Int);
    EXPECT_EQ(values.value("gps/source").toInt(), -1);
    // Only one value is stored, yet eight bytes come out: the source and a zero word after it.
    EXPECT_EQ(chunk.encode(values, 0), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));
    EXPECT_THROW(chunk.decode({1, 2}, values), tolvekio::StreamEndException);
}

TEST(MemoryTimingsChunkTest, SixNamedWordsInPatternOrder) {
    MemoryTimingsChunk chunk(0x304D5343, "cs0");
    // The order of the keys is the order of the words in the payload.
    EXPECT_EQ(chunk.keys(), (QStringList{"cs0/setup", "cs0/cs_setup", "cs0/pulse", "cs0/cs_pulse", "cs0/hold",
                                         "cs0/cs_hold"}));
    // Each word has its own number, so two swapped fields would show; pulse is the third word and
    // must read 3.
    Bytes payload;
    for (uint8_t i = 1; i <= 6; ++i)
        payload.insert(payload.end(), {i, 0, 0, 0});
    SettingsValues values;
    chunk.decode(payload, values);
    EXPECT_EQ(values.value("cs0/pulse").toUInt(), 3u);
    EXPECT_EQ(chunk.encode(values, 0), payload);
}

TEST(MemoryTimingsChunkTest, ShortPayloadStoresWordsBeforeTheMissingOne) {
    MemoryTimingsChunk chunk(0x304D5343, "cs1");
    SettingsValues values;
    // Ten bytes hold two whole words and half of the third. Words are stored as they are read, so
    // a caller that catches the exception finds the values partly updated.
    EXPECT_THROW(chunk.decode({1, 0, 0, 0, 2, 0, 0, 0, 3, 0}, values), tolvekio::StreamEndException);
    EXPECT_EQ(values.value("cs1/setup").toUInt(), 1u);
    EXPECT_EQ(values.value("cs1/cs_setup").toUInt(), 2u);
    EXPECT_FALSE(values.contains("cs1/pulse"));
}

TEST(GenericStringChunkTest, ContainerRoundTripsPaddedTextByteForByte) {
    DeviceSettings settings;
    settings.addChunk(
        QSharedPointer<DeviceSettingsChunk>(new GenericStringChunk("fpga_filename", 0x41475046, 1)));
    settings.setValue("fpga_filename", "top.rbf");
    const Bytes stream = settings.serialize(false);
    DeviceSettings again;
    again.addChunk(
        QSharedPointer<DeviceSettingsChunk>(new GenericStringChunk("fpga_filename", 0x41475046, 1)));
    // The text comes back as 7 characters and one NUL, 8 bytes in all, so the second container
    // needs no new padding and writes the same stream.
    ASSERT_TRUE(again.parse(stream));
    EXPECT_EQ(again.value("fpga_filename").toString(), QString("top.rbf") + QChar(0));
    EXPECT_EQ(again.serialize(false), stream);
}

TEST(DeviceSettingsSchemeTest, FieldLookupAndKeys) {
    DeviceSettingsScheme scheme;
    scheme.addField({"device_id", "Device ID", "hex32", 1});
    // A repeated key is kept and listed twice, but lookup returns the first field added.
    scheme.addField({"device_id", "Second", "string", 1});
    scheme.addField({"lines_number", "Lines", "int:1:8", 1});
    EXPECT_EQ(scheme.keys(), (QList<QString>{"device_id", "device_id", "lines_number"}));
    EXPECT_EQ(scheme.field("device_id").label, "Device ID");
    EXPECT_TRUE(scheme.field("Device_ID").key.isEmpty());
    // A miss is no error: it gives a field with empty texts and flag 0, so callers have to test
    // the key.
    const SettingsField none = scheme.field("absent");
    EXPECT_TRUE(none.key.isEmpty() && none.label.isEmpty() && none.type.isEmpty());
    EXPECT_EQ(none.flag, 0);
}

} // namespace
