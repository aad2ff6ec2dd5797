// Multibundles ("firmware_multibundle" manifests) made with the project's bundle writer.

#include "tests/bundle/bundletestsupport.h"

#include "bundle/firmwarebundle.h"
#include "bundle/multibundle.h"

namespace {

using devsim::BundleImage;
using devsim::BundleWriter;

// Sets name, type and data and leaves the other fields as BundleImage starts them. A test that
// needs more attributes sets them on the returned value before adding it to the writer.
BundleImage image(const std::string& name, const std::string& data) {
    BundleImage im;
    im.name = name;
    im.type = "fpga";
    im.data = bytesOf(data);
    return im;
}

// Keeps the list order, so comparing the result with a QStringList checks the order of the files
// as well as which ones are present.
QStringList namesOf(const QList<FileDescriptor>& files) {
    QStringList out;
    for (const FileDescriptor& f : files)
        out << f.name;
    return out;
}

// Adds nothing to BundleTest; the derived name gives these tests a suite of their own.
class MultibundleTest : public BundleTest {};

// Images go in with 202/3 first and 18/0 second, so the expected order can't come from the order
// of insertion.
TEST_F(MultibundleTest, SystemTypesAreOrderedAndSubtypesMatchExactly) {
    BundleWriter w(BundleWriter::Form::Multibundle);
    w.setComment("multi").setBundleId("id-7");
    // Five images over three type pairs: 202/3 and 202/1 get two each, 18/0 gets one. shared.bin
    // is listed under two pairs with the same data, so one name serves both.
    w.addImage(202, 3, image("s3.rbf", "three"))
        .addImage(18, 0, image("q.bin", "q"))
        .addImage(202, 1, image("s1.rbf", "one"))
        .addImage(202, 1, image("shared.bin", "shared"))
        .addImage(202, 3, image("shared.bin", "shared"));
    Multibundle bundle;
    ASSERT_TRUE(bundle.open(write(w)));
    EXPECT_EQ(bundle.metaData().comment, "multi");
    EXPECT_EQ(bundle.metaData().bundle_id, "id-7");
    EXPECT_EQ(bundle.bundleCount(), 3);
    // Sorted by device type first, then by subtype, whatever order the manifest has.
    EXPECT_EQ(bundle.systemTypes(), (QList<SystemType>{{18, 0}, {202, 1}, {202, 3}}));
    EXPECT_EQ(namesOf(bundle.files(SystemType(202, 1))), (QStringList{"s1.rbf", "shared.bin"}));
    EXPECT_EQ(namesOf(bundle.files(SystemType(202, 3))), (QStringList{"s3.rbf", "shared.bin"}));
    // An unlisted subtype gives an empty list. Neither the neighbours 1 and 3 nor subtype 0 act as
    // a fallback for each other.
    EXPECT_TRUE(bundle.files(SystemType(202, 2)).isEmpty());
    EXPECT_TRUE(bundle.files(SystemType(202, 0)).isEmpty());
    // The manifest spells the name in lower case; reading a member ignores case.
    EXPECT_EQ(bundle.readFile("SHARED.BIN"), QByteArray("shared"));
    EXPECT_TRUE(log.contains("Found bundle, system type: 202/3"));
    EXPECT_TRUE(log.contains("Found file: s1.rbf"));
}

// Gives the attributes distinct values, so one that is dropped or swapped with another on the way
// through the manifest shows up in the checks.
TEST_F(MultibundleTest, FileAttributesIncludingKeyMaterial) {
    BundleWriter w(BundleWriter::Form::Multibundle);
    BundleImage im = image("enc.bin", "ciphertext");
    im.type = "mcu";
    im.mediaNum = 2;
    im.format = "bin";
    im.versionId = "v9";
    im.invariantKey = "fpga_filename";
    im.invariantValue = "x.rbf";
    im.encrypted = true;
    // Above 2147483647, the largest signed 32-bit value, but within unsigned range: a signed parse
    // would lose it.
    im.fileNumber = 4000000000u;
    im.hash = {0xDE, 0xAD, 0xBE, 0xEF};
    im.fileKey = std::vector<uint8_t>(16, 0xA5);
    // Starts with a zero byte, so code that treats the value as a C string would end up with
    // nothing.
    im.iv = {0x00, 0x01, 0xFF};
    w.addImage(203, 0, im);
    Multibundle bundle;
    ASSERT_TRUE(bundle.open(write(w)));
    const QList<FileDescriptor> files = bundle.files(SystemType(203, 0));
    ASSERT_EQ(files.size(), 1);
    const FileDescriptor& f = files[0];
    EXPECT_TRUE(f.encrypted);
    EXPECT_EQ(f.type, "mcu");
    EXPECT_EQ(f.media_num, 2u);
    EXPECT_EQ(f.format, "bin");
    EXPECT_EQ(f.version_id, "v9");
    EXPECT_EQ(f.invariant_filename_key, "fpga_filename");
    EXPECT_EQ(f.invariant_filename_value, "x.rbf");
    EXPECT_EQ(f.file_number, 4000000000u);
    // This literal holds no zero byte, so its length can be taken from the terminator. The iv
    // below needs its length of 3 given, or the expected array would be empty.
    EXPECT_EQ(f.hash, QByteArray("\xDE\xAD\xBE\xEF"));
    EXPECT_EQ(f.file_key, QByteArray(16, char(0xA5)));
    EXPECT_EQ(f.iv, QByteArray("\x00\x01\xFF", 3));
    EXPECT_EQ(bundle.readFile("enc.bin"), QByteArray("ciphertext"));
    // Key material never reaches the log.
    for (const QString& line : log.lines())
        EXPECT_FALSE(line.contains("a5a5", Qt::CaseInsensitive)) << line.toStdString();
}

// The value is compared as exact text: a capital letter, "1", a leading space and a missing
// attribute each count as not encrypted.
TEST_F(MultibundleTest, EncryptedIsTrueOnlyForExactlyTrue) {
    const QString p = withManifest(R"(<firmware_multibundle><meta_data/><bundle device_type="1" subarch="0">
        <file name="a" encrypted="true"/><file name="b" encrypted="True"/><file name="c" encrypted="1"/>
        <file name="d"/><file name="e" encrypted=" true"/></bundle></firmware_multibundle>)");
    Multibundle bundle;
    ASSERT_TRUE(bundle.open(p));
    // Collected in manifest order, so the five flags line up with files a to e.
    QList<bool> flags;
    for (const FileDescriptor& f : bundle.files(SystemType(1, 0)))
        flags << f.encrypted;
    EXPECT_EQ(flags, (QList<bool>{true, false, false, false, false}));
}

// Covers a file outside a bundle, a bundle inside another element, a repeated type pair, negative
// numbers and values that aren't valid integers.
TEST_F(MultibundleTest, BundleElementsByAttributesPositionAndRepetition) {
    const QString p = withManifest(R"(<firmware_multibundle><meta_data/>
        <file name="stray"/>
        <bundle device_type="5" subarch="1"><file name="old"/></bundle>
        <bundle><file name="zero"/></bundle>
        <group><bundle device_type="5" subarch="1"><file name="new1"/><x><file name="new2"/></x></bundle></group>
        <bundle device_type="-3" subarch="-1"><file name="neg"/></bundle>
        <bundle device_type="seven" subarch="2147483648"><file name="junk"/></bundle>
        </firmware_multibundle>)");
    Multibundle bundle;
    ASSERT_TRUE(bundle.open(p));
    // Five bundle elements leave three keys, because 5/1 and 0/0 each come up twice. The order is
    // numeric, so -3 comes before 0, and the stray file adds no entry.
    EXPECT_EQ(bundle.systemTypes(), (QList<SystemType>{{-3, -1}, {0, 0}, {5, 1}}));
    // The later 5/1 replaces the earlier one instead of adding to it, so "old" is gone. Both the
    // bundle inside group and the file inside x are found, so depth doesn't matter for either.
    EXPECT_EQ(namesOf(bundle.files(SystemType(5, 1))), (QStringList{"new1", "new2"}));
    // "seven" and an out-of-range subarch both read as 0, so that bundle replaces the bare one.
    EXPECT_EQ(namesOf(bundle.files(SystemType(0, 0))), QStringList{"junk"});
    // A minus sign is accepted in both attributes, and the values stay as written instead of
    // falling back to 0.
    EXPECT_EQ(namesOf(bundle.files(SystemType(-3, -1))), QStringList{"neg"});
}

TEST_F(MultibundleTest, Changelog_TextUpToFirstZeroByte) {
    BundleWriter w(BundleWriter::Form::Multibundle);
    // The escape \xA9 ends at the t because t is no hex digit. With a letter from a to f there,
    // the compiler would read it as part of the escape.
    std::vector<uint8_t> text = bytesOf("Line one\n\xC3\xA9t\xC3\xA9");
    // Appended on its own because a literal turned into std::string ends at its first zero byte,
    // and "hidden" would never reach the member.
    text.push_back(0);
    const std::vector<uint8_t> tail = bytesOf("hidden");
    text.insert(text.end(), tail.begin(), tail.end());
    w.setChangelog("ChangeLog.txt", text).addSystemType(18, 0);
    Multibundle bundle;
    ASSERT_TRUE(bundle.open(write(w)));
    EXPECT_EQ(bundle.changelog(), QString::fromUtf8("Line one\n\xC3\xA9t\xC3\xA9"));

    // Without a zero byte the whole member is the text, so the terminator is optional.
    BundleWriter plain(BundleWriter::Form::Multibundle);
    plain.setChangelog("c.txt", bytesOf("all of it")).addSystemType(18, 0);
    Multibundle second;
    ASSERT_TRUE(second.open(write(plain, "plain.fw")));
    EXPECT_EQ(second.changelog(), "all of it");
}

// A missing changelog does not stop the bundle from opening. It comes back as a null string, which
// a caller can tell apart from an empty one.
TEST_F(MultibundleTest, Changelog_MissingIsNullAndLogged) {
    BundleWriter none(BundleWriter::Form::Multibundle);
    none.addSystemType(18, 0);
    Multibundle bundle;
    ASSERT_TRUE(bundle.open(write(none)));
    EXPECT_TRUE(bundle.changelog().isNull());
    EXPECT_TRUE(log.contains("Unable to locate file: "));

    const QString p = withManifest(
        R"(<firmware_multibundle><meta_data/><changelog filename="gone.txt"/></firmware_multibundle>)");
    Multibundle gone;
    ASSERT_TRUE(gone.open(p));
    EXPECT_TRUE(gone.changelog().isNull());
    // The name has to be part of the check: the fixture's log still holds the line from the first
    // bundle.
    EXPECT_TRUE(log.contains("Unable to locate file: gone.txt"));
}

TEST_F(MultibundleTest, Open_FailuresLogTheReason) {
    // A null logLine marks the case where the XML parser supplies the reason, so the fixed prefix
    // is checked and the rest of the line is left open.
    struct Case {
        const char* what;
        std::string manifest;
        const char* logLine;
    };
    const Case cases[] = {
        {"single-device manifest", "<firmware><meta_data/></firmware>",
         "Unable find multibundle tag in firmware manifest"},
        {"no meta_data", "<firmware_multibundle><bundle/></firmware_multibundle>",
         "No meta_data found in manifest"},
        {"empty manifest", "", "Unable to open manifest"},
        {"not XML", "<firmware_multibundle>", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for each case, so a line logged by an earlier case can't satisfy this one.
        LogCapture capture;
        Multibundle bundle;
        EXPECT_FALSE(bundle.open(withManifest(c.manifest)));
        if (c.logLine)
            EXPECT_TRUE(capture.contains(c.logLine)) << capture.lines().join('\n').toStdString();
        else
            EXPECT_EQ(capture.lines().filter("FirmwareBundle: unable to parse manifest: ").size(), 1);
    }
}

// Multibundle is tried first on files of either kind, so it stays quiet about something that isn't
// an archive; FirmwareBundle reports it.
TEST_F(MultibundleTest, Open_NotAZipFailsSilentlyAndFirmwareBundleLogs) {
    writeAll(path("text.fw"), "just some text, no archive here");
    Multibundle multi;
    EXPECT_FALSE(multi.open(path("text.fw")));
    EXPECT_FALSE(multi.open(path("does-not-exist.fw")));
    // Has to come before FirmwareBundle opens the same file, since both write to the fixture's
    // log.
    EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join('\n').toStdString();

    FirmwareBundle single;
    EXPECT_FALSE(single.open(path("text.fw")));
    // Compares the whole log, which also shows that the two Multibundle attempts above added
    // nothing to it.
    EXPECT_EQ(log.lines(), (QStringList{"Unable to locate file: manifest.xml", "Unable to open manifest"}));
}

// Trying Multibundle and then FirmwareBundle opens both kinds, because the first refuses a
// single-device manifest instead of half accepting it.
TEST_F(MultibundleTest, WindowFallbackOrderOpensEitherKind) {
    BundleWriter single;
    single.addImage(400, 0, image("a.rbf", "a"));
    BundleWriter multi(BundleWriter::Form::Multibundle);
    multi.addImage(202, 1, image("b.rbf", "b"));
    const QString singlePath = write(single, "single.fw");
    const QString multiPath = write(multi, "multi.fw");

    Multibundle m1;
    EXPECT_FALSE(m1.open(singlePath));
    FirmwareBundle f1;
    EXPECT_TRUE(f1.open(singlePath));
    Multibundle m2;
    EXPECT_TRUE(m2.open(multiPath));
    EXPECT_EQ(m2.readFile("b.rbf"), QByteArray("b"));
}

} // namespace
