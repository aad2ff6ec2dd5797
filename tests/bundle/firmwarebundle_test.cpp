// Single-device bundles ("firmware" manifests) made with the project's bundle writer.

#include "tests/bundle/bundletestsupport.h"

#include "bundle/firmwarebundle.h"
#include "bundle/multibundle.h"

namespace {

using devsim::BundleImage;
using devsim::BundleWriter;

BundleImage image(const std::string& name, const std::string& type, uint32_t media, const std::string& data) {
    return devsim::bundleImage(name, type, media, bytesOf(data));
}

class FirmwareBundleTest : public BundleTest {};

TEST_F(FirmwareBundleTest, Open_ReadsMetadataDeviceTypeAndFilesInManifestOrder) {
    // Both storage methods must read back the same. Each round writes to the same default file
    // name, replacing the previous bundle.
    for (auto compression : {BundleWriter::Compression::Deflate, BundleWriter::Compression::Store}) {
        SCOPED_TRACE(compression == BundleWriter::Compression::Deflate ? "deflate" : "store");
        BundleWriter w;
        w.setComment("Release & more").setBundleId("pelkor-1").setCompression(compression);
        BundleImage fpga = image("top.rbf", "fpga", 0, std::string(10000, 'f'));
        fpga.invariantKey = "fpga_filename";
        fpga.invariantValue = "top.rbf";
        fpga.format = "rbf";
        fpga.versionId = "1.2";
        // The order of these two calls is the order in which files() is expected to list the
        // images below.
        w.addImage(400, 0, fpga).addImage(400, 0, image("app.bin", "mcu", 3, "mcu bytes"));

        FirmwareBundle bundle;
        ASSERT_TRUE(bundle.open(write(w)));
        EXPECT_EQ(bundle.metaData().comment, "Release & more");
        EXPECT_EQ(bundle.metaData().bundle_id, "pelkor-1");
        EXPECT_EQ(bundle.bundleCount(), 1);
        EXPECT_EQ(bundle.systemTypes(), QList<SystemType>{SystemType(400, 0)});
        // No changelog was set, and the reader reports that as a null value, which a plain
        // emptiness check would not tell from an empty changelog.
        EXPECT_TRUE(bundle.changelog().isNull());

        // The bundle was written for 400/0 but is queried with subtype 7. A single-device bundle
        // is matched by type number alone, so 400/7 gets both files while 401/0 further down gets
        // none.
        const QList<FileDescriptor> files = bundle.files(SystemType(400, 7));
        ASSERT_EQ(files.size(), 2);
        EXPECT_EQ(files[0].name, "top.rbf");
        EXPECT_EQ(files[0].type, "fpga");
        EXPECT_EQ(files[0].media_num, 0u);
        EXPECT_EQ(files[0].invariant_filename_key, "fpga_filename");
        EXPECT_EQ(files[0].invariant_filename_value, "top.rbf");
        EXPECT_EQ(files[0].format, "rbf");
        EXPECT_EQ(files[0].version_id, "1.2");
        EXPECT_EQ(files[1].name, "app.bin");
        EXPECT_EQ(files[1].media_num, 3u);
        EXPECT_TRUE(bundle.files(SystemType(401, 0)).isEmpty());

        EXPECT_EQ(bundle.readFile("top.rbf"), QByteArray(10000, 'f'));
        EXPECT_EQ(bundle.readFile("app.bin"), QByteArray("mcu bytes"));
    }
}

TEST_F(FirmwareBundleTest, Open_IgnoresSecureAttributes) {
    // The manifest lists "a" but the archive has no such member, and open() still succeeds: listed
    // files are not looked up at that point.
    const QString p = withManifest(R"(<firmware><meta_data/><device_constraints><device_type>202</device_type>
        </device_constraints><file name="a" encrypted="true" file_number="4" hash="0011" file_key="22" iv="33"/>
        </firmware>)");
    FirmwareBundle bundle;
    ASSERT_TRUE(bundle.open(p));
    const FileDescriptor f = bundle.files(SystemType(202, 0)).value(0);
    EXPECT_EQ(f.name, "a");
    // The attributes are present and well formed in the manifest, yet each field must keep its
    // default, here false, 0 and empty arrays.
    EXPECT_FALSE(f.encrypted);
    EXPECT_EQ(f.file_number, 0u);
    EXPECT_TRUE(f.hash.isEmpty() && f.file_key.isEmpty() && f.iv.isEmpty());
}

TEST_F(FirmwareBundleTest, DeviceTypeMissingOrNotANumberServesNothing) {
    // The values sit at the edges of an unsigned 32-bit number: 4294967296 is 2^32, one past the
    // largest, and would become 0 if cut to 32 bits. An explicit 0 is treated like a missing type.
    const char* const constraints[] = {
        "",
        "<device_constraints/>",
        "<device_constraints><device_type>abc</device_type></device_constraints>",
        "<device_constraints><device_type>-5</device_type></device_constraints>",
        "<device_constraints><device_type>4294967296</device_type></device_constraints>",
        "<device_constraints><device_type>0</device_type></device_constraints>",
    };
    for (const char* c : constraints) {
        SCOPED_TRACE(c);
        const QString p =
            withManifest(std::string("<firmware><meta_data/>") + c + "<file name=\"a.bin\"/></firmware>");
        FirmwareBundle bundle;
        ASSERT_TRUE(bundle.open(p));
        EXPECT_TRUE(bundle.systemTypes().isEmpty());
        // Asking for 0 and -5 directly would expose a reader that kept a rejected value, or its
        // zero default, as a type it serves.
        EXPECT_TRUE(bundle.files(SystemType(0, 0)).isEmpty());
        EXPECT_TRUE(bundle.files(SystemType(-5, 0)).isEmpty());
        // The count stays 1 because the manifest has a file element, even though no device can be
        // served from it.
        EXPECT_EQ(bundle.bundleCount(), 1);
    }
}

TEST_F(FirmwareBundleTest, ManifestWithoutFilesOpensWithBundleCountZero) {
    BundleWriter w;
    w.addSystemType(18);
    FirmwareBundle bundle;
    ASSERT_TRUE(bundle.open(write(w)));
    // This is the reverse of a bundle with files but no usable type: the type is known and listed,
    // but without a file element the count is 0.
    EXPECT_EQ(bundle.bundleCount(), 0);
    EXPECT_EQ(bundle.systemTypes(), QList<SystemType>{SystemType(18, 0)});
    EXPECT_TRUE(bundle.files(SystemType(18, 0)).isEmpty());
}

TEST_F(FirmwareBundleTest, NestedFileElementsAreFoundInDocumentOrder) {
    // The expected order is that of a depth-first walk: "second" lies deepest but comes before
    // "third", which follows it in the text. The device type appears after three of the files and
    // must still cover them all.
    const QString p = withManifest(R"(<firmware>
        <file name="first"/>
        <meta_data><comment>c</comment></meta_data>
        <group><sub><file name="second"/></sub><file name="third"/></group>
        <device_constraints><device_type>400</device_type></device_constraints>
        <file name="fourth"/></firmware>)");
    FirmwareBundle bundle;
    ASSERT_TRUE(bundle.open(p));
    QStringList names;
    for (const FileDescriptor& f : bundle.files(SystemType(400, 0)))
        names << f.name;
    EXPECT_EQ(names, (QStringList{"first", "second", "third", "fourth"}));
}

TEST_F(FirmwareBundleTest, ReadFile_FindsMembersCaseInsensitively) {
    BundleWriter w;
    w.addImage(400, 0, image("Image.BIN", "mcu", 0, "payload"));
    FirmwareBundle bundle;
    ASSERT_TRUE(bundle.open(write(w)));
    // Neither spelling matches the stored Image.BIN exactly, so both reads depend on the lookup
    // ignoring case.
    EXPECT_EQ(bundle.readFile("image.bin"), QByteArray("payload"));
    EXPECT_EQ(bundle.readFile("IMAGE.bin"), QByteArray("payload"));
}

TEST_F(FirmwareBundleTest, ReadFile_AbsentMemberLogsAndGivesNull) {
    BundleWriter w;
    BundleImage missing = image("missing.bin", "mcu", 0, "");
    // The image stays in the manifest but its data is left out of the archive, so files() lists it
    // while readFile() cannot find it.
    missing.inArchive = false;
    // The second member is the opposite case: it is in the archive but not in the manifest, and
    // readFile() reaches it all the same.
    w.addImage(400, 0, missing).addMember("empty.bin", {});
    FirmwareBundle bundle;
    ASSERT_TRUE(bundle.open(write(w)));
    EXPECT_EQ(bundle.files(SystemType(400, 0)).size(), 1);
    EXPECT_TRUE(bundle.readFile("missing.bin").isNull());
    EXPECT_TRUE(log.contains("Unable to locate file: missing.bin"));
    // An empty member is an empty image, told apart from a missing one.
    const QByteArray empty = bundle.readFile("empty.bin");
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_FALSE(empty.isNull());
}

TEST_F(FirmwareBundleTest, ReadFile_AfterCloseLogsUnableToLocate) {
    BundleWriter w;
    w.addImage(400, 0, image("a.bin", "mcu", 0, "x"));
    FirmwareBundle bundle;
    ASSERT_TRUE(bundle.open(write(w)));
    bundle.close();
    // Once closed, the bundle answers as if the member were absent, with a null array and the same
    // log line, so callers need only one check.
    EXPECT_TRUE(bundle.readFile("a.bin").isNull());
    EXPECT_TRUE(log.contains("Unable to locate file: a.bin"));
}

TEST_F(FirmwareBundleTest, Open_FailuresLogTheReason) {
    struct Case {
        const char* what;
        std::string manifest; // empty: no manifest member at all
        // An empty list marks the case where XML parsing fails; the check for it looks for a
        // message prefix instead of complete lines.
        QStringList logLines;
    };
    const Case cases[] = {
        {"no manifest member", "", {"Unable to locate file: manifest.xml", "Unable to open manifest"}},
        {"not XML", "this is < not xml", {}},
        {"no firmware root", "<other><meta_data/></other>", {"No meta_data found in manifest"}},
        {"multibundle manifest",
         "<firmware_multibundle><meta_data/></firmware_multibundle>",
         {"No meta_data found in manifest"}},
        {"no meta_data", "<firmware><device_constraints/></firmware>", {"No meta_data found in manifest"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BundleWriter w;
        // Here an empty string means that no manifest.xml is written at all. A manifest.xml that
        // exists with no content is a separate case with its own test.
        if (c.manifest.empty())
            w.omitManifest().addMember("image.bin", bytesOf("x"));
        else
            w.setManifest(c.manifest);
        // Each case gets a new log before open() runs, so a line logged by an earlier case cannot
        // satisfy this one. That matters because three cases expect the same message.
        LogCapture capture;
        FirmwareBundle bundle;
        EXPECT_FALSE(bundle.open(write(w)));
        for (const QString& line : c.logLines)
            EXPECT_TRUE(capture.contains(line)) << line.toStdString();
        if (c.logLines.isEmpty()) {
            // Only the fixed start of the message is compared, since the rest describes the parse
            // error. Exactly one such line must appear.
            EXPECT_TRUE(capture.lines().filter("FirmwareBundle: unable to parse manifest: ").size() == 1)
                << capture.lines().join('\n').toStdString();
        }
    }
}

TEST_F(FirmwareBundleTest, Open_EmptyManifestIsUnableToOpen) {
    devsim::BundleWriter w;
    // The member is written with zero bytes, and open() must fail with the same final message as
    // when the member is absent.
    w.setManifest("");
    FirmwareBundle bundle;
    EXPECT_FALSE(bundle.open(write(w)));
    EXPECT_TRUE(log.contains("Unable to open manifest"));
}

} // namespace
