// Archives made by independent zip tools (see tests/data/bundle/make_fixtures.sh): Python's
// zipfile for the single-device fixture, Info-ZIP zip for the multibundle.

#include "tests/bundle/bundletestsupport.h"

#include "bundle/firmwarebundle.h"
#include "bundle/multibundle.h"

namespace {

// The macro has to expand to a string literal, because QStringLiteral accepts nothing else. The
// tests append "/single.fw" or "/multi.fw" to it.
const QString kFixtures = QStringLiteral(TOLVEK_BUNDLE_FIXTURES);

class FixtureTest : public BundleTest {};

TEST_F(FixtureTest, PythonZipfileSingleDeviceBundle) {
    FirmwareBundle bundle;
    ASSERT_TRUE(bundle.open(kFixtures + "/single.fw"));
    EXPECT_EQ(bundle.metaData().comment, "Pelkor release 4.1");
    EXPECT_EQ(bundle.metaData().bundle_id, "pelkor-4.1.0");
    EXPECT_EQ(bundle.systemTypes(), QList<SystemType>{SystemType(400, 0)});
    const QList<FileDescriptor> files = bundle.files(SystemType(400, 0));
    ASSERT_EQ(files.size(), 2);
    EXPECT_EQ(files[0].name, "top.rbf");
    EXPECT_EQ(files[0].invariant_filename_value, "top.rbf");
    EXPECT_EQ(files[1].name, "image.bin"); // nested inside <images><group>
    EXPECT_EQ(files[1].media_num, 1u);
    EXPECT_EQ(files[1].version_id, "4.1.7");

    // The expected data is the sequence 0 to 255 repeated eight times, 2048 bytes in all. It
    // contains every byte value, so a reader that stopped at a zero byte or altered line endings
    // would fail.
    QByteArray expected;
    for (int r = 0; r < 8; ++r)
        for (int i = 0; i < 256; ++i)
            expected.append(char(i));
    EXPECT_EQ(bundle.readFile("top.rbf"), expected);
    // Stored as Image.BIN; the manifest's lower-case name finds it.
    EXPECT_EQ(bundle.readFile(files[1].name), QByteArray("MCU image\n").repeated(50));

    // The multibundle reader must refuse the archive that the single-device reader has just
    // accepted, and log why.
    Multibundle multi;
    EXPECT_FALSE(multi.open(kFixtures + "/single.fw"));
    EXPECT_TRUE(log.contains("Unable find multibundle tag in firmware manifest"));
}

TEST_F(FixtureTest, InfoZipMultibundle) {
    Multibundle bundle;
    ASSERT_TRUE(bundle.open(kFixtures + "/multi.fw"));
    EXPECT_EQ(bundle.metaData().bundle_id, "tolvek-9.0.2");
    // The comparison includes order: ascending by type and then by subtype, so 202/1 comes before
    // 202/3.
    EXPECT_EQ(bundle.systemTypes(), (QList<SystemType>{{18, 0}, {202, 1}, {202, 3}}));
    EXPECT_EQ(bundle.changelog(), "Release 9\n- faster upload\n");

    // Subtypes are kept apart in a multibundle: 202/3 has one file, while 202/1 has two of its
    // own.
    const QList<FileDescriptor> s3 = bundle.files(SystemType(202, 3));
    ASSERT_EQ(s3.size(), 1);
    EXPECT_TRUE(s3[0].encrypted);
    EXPECT_EQ(s3[0].file_number, 1u);
    // The hash, key and iv are compared as decoded bytes, 16 from each 32-digit string, not as hex
    // text.
    EXPECT_EQ(s3[0].hash, QByteArray::fromHex("00112233445566778899aabbccddeeff"));
    EXPECT_EQ(s3[0].file_key, QByteArray::fromHex("0f0e0d0c0b0a09080706050403020100"));
    EXPECT_EQ(s3[0].iv, QByteArray::fromHex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"));
    EXPECT_EQ(bundle.readFile(s3[0].name), QByteArray("S3 FPGA image"));

    const QList<FileDescriptor> q = bundle.files(SystemType(18, 0));
    ASSERT_EQ(q.size(), 1);
    EXPECT_FALSE(q[0].encrypted); // "True" is not "true"
    EXPECT_EQ(bundle.files(SystemType(202, 1)).size(), 2);
    EXPECT_EQ(bundle.readFile("WEB.ZIP"), QByteArray("PK web content"));

    // The stray file outside any bundle belongs to none.
    for (const SystemType& t : bundle.systemTypes())
        for (const FileDescriptor& f : bundle.files(t))
            EXPECT_NE(f.name, "stray.bin");
}

} // namespace
