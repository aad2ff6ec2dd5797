// .fw files come from outside: damaged archives and hostile manifests end in a false open or a
// null file with a log line, never in a crash, a hang or a damaged image handed on.

#include "tests/bundle/bundletestsupport.h"

#include "bundle/bytesource.h"
#include "bundle/firmwarebundle.h"
#include "bundle/multibundle.h"
#include "bundle/ziparchive.h"

#include "log/log.h"

#include <random>

namespace {

using devsim::BundleImage;
using devsim::BundleWriter;

// The standard fixes the output of mt19937 for a given seed, so a failure repeats with the same
// bytes everywhere. Such data hardly shrinks under deflate, which keeps the compressed member
// close to its full length.
std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> out(n);
    for (auto& b : out)
        b = static_cast<uint8_t>(gen());
    return out;
}

BundleImage image(const std::string& name, const std::vector<uint8_t>& data) {
    BundleImage im;
    im.name = name;
    im.type = "fpga";
    im.data = data;
    return im;
}

// A member the whole read refuses: streamed, its check fails, and a read through it stops with the
// damage rather than ending as if the member were whole.
void expectRefusedWhenStreamed(FirmwareBundle& bundle, const QString& name) {
    // The source can be had without reading the data, so damage inside a member shows only when
    // the source is checked or read.
    const ByteSource source = bundle.source(name, "damaged");
    if (source.isNull())
        return; // refused from the directory: nothing to stream
    EXPECT_FALSE(source.check());
    EXPECT_TRUE(source.readAll().isNull());
    // Opened anew after the two whole-member checks, to cover a consumer that takes the data in
    // pieces and never calls check().
    const std::unique_ptr<std::istream> stream = source.open();
    std::vector<char> chunk(ByteSource::kChunkBytes);
    // An istream normally catches what its buffer throws and only sets badbit, which would end
    // this loop just as the end of the data does. The error has to come out of read() itself, or a
    // consumer would take the part it has for the whole.
    EXPECT_THROW(while (stream->read(chunk.data(), static_cast<std::streamsize>(chunk.size()))){},
                 ByteSourceError);
}

// Most tests start from one intact archive, change its bytes in memory and write the result under
// another name.
class BadInputTest : public BundleTest {
protected:
    // A single-device bundle with a compressible and an incompressible image.
    QByteArray goodArchive(BundleWriter::Compression compression = BundleWriter::Compression::Deflate) {
        BundleWriter w;
        w.setCompression(compression);
        // This member is 5003 bytes long: 5000 repeated letters and "end". The tests below count
        // on that size and text.
        w.addImage(400, 0, image("text.bin", bytesOf(std::string(5000, 'a') + "end")));
        w.addImage(400, 0, image("noise.bin", randomBytes(3000, 1)));
        return readAll(write(w, "good.fw"));
    }
};

TEST_F(BadInputTest, NotAZipOrEmptyFileNeverOpens) {
    // The four-byte input is the signature of a ZIP end-of-directory record with nothing after it,
    // so a reader that looks only for the signature would go on to read past the data.
    const QByteArray inputs[] = {QByteArray(), QByteArray("PK"), QByteArray("PK\x05\x06", 4),
                                 qbytes(randomBytes(4096, 7)), QByteArray(100, '\0')};
    int n = 0;
    for (const QByteArray& data : inputs) {
        const QString p = path(QString("in%1.fw").arg(n++));
        writeAll(p, data);
        Multibundle multi;
        // Both readers get every input, since either may be the first to meet a file that is not a
        // bundle.
        EXPECT_FALSE(multi.open(p));
        FirmwareBundle single;
        EXPECT_FALSE(single.open(p));
    }
}

// Every cut of an archive: the reader refuses it, or every image it gives is complete.
TEST_F(BadInputTest, TruncatedArchivesNeverGivePartialImages) {
    const QByteArray full = goodArchive();
    const QByteArray text = QByteArray(5000, 'a') + "end";
    // The full length is never reached, so each file tried lacks at least one byte. The step of 5
    // keeps the number of files down.
    for (int len = 0; len < full.size(); len += 5) {
        const QString p = path("cut.fw");
        writeAll(p, full.left(len));
        FirmwareBundle bundle;
        // Refusing to open is a correct outcome here; only an archive that opens has anything more
        // to prove.
        if (!bundle.open(p))
            continue;
        const QByteArray got = bundle.readFile("text.bin");
        EXPECT_TRUE(got.isNull() || got == text) << "cut at " << len;
        // Streamed, the member gives the same: whole, or a refusal.
        const ByteSource streamed = bundle.source("text.bin", "damaged");
        EXPECT_EQ(streamed.readAll(), got) << "cut at " << len;
    }
}

// A damaged byte in member data fails the inflate or the CRC; the image is refused, not passed on.
TEST_F(BadInputTest, CorruptedMemberDataIsRefused) {
    // Stored data has no compressed form to go wrong, so there the CRC alone can catch the change.
    // Deflated data may fail in either place.
    for (auto compression : {BundleWriter::Compression::Deflate, BundleWriter::Compression::Store}) {
        QByteArray zip = goodArchive(compression);
        const ZipEntry entry = findEntry(zip, "noise.bin");
        // The middle of the member's data, clear of all headers: for the stored member, 1500 bytes
        // into its 3000. The archive must therefore still open.
        const int at = int(entry.dataOffset + entry.compressedSize / 2);
        zip[at] = char(zip[at] ^ 0x5A);
        writeAll(path("bad.fw"), zip);
        // A fresh capture on each pass, so the line logged for the first compression cannot
        // satisfy the check for the second.
        LogCapture capture;
        FirmwareBundle bundle;
        ASSERT_TRUE(bundle.open(path("bad.fw")));
        EXPECT_TRUE(bundle.readFile("noise.bin").isNull());
        EXPECT_TRUE(capture.contains("Unable to read file: noise.bin"))
            << capture.lines().join('\n').toStdString();
        // Damage stays with its own member: the neighbour is still read in full, 5003 bytes.
        EXPECT_EQ(bundle.readFile("text.bin").size(), 5003);
        expectRefusedWhenStreamed(bundle, "noise.bin");
    }
}

// The member holds more data than its headers claim, or less: both are refused.
TEST_F(BadInputTest, MemberSizeDisagreeingWithItsDataIsRefused) {
    struct Case {
        const char* what;
        BundleWriter::Compression compression;
        int64_t delta; // added to the declared uncompressed size
    };
    // With 5003 real bytes, the deltas declare 4903 or 5103. The stored case leaves the compressed
    // size at 5003, so its two sizes contradict each other.
    const Case cases[] = {
        {"deflated, larger than claimed", BundleWriter::Compression::Deflate, -100},
        {"deflated, smaller than claimed", BundleWriter::Compression::Deflate, +100},
        {"stored, larger than claimed", BundleWriter::Compression::Store, -100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QByteArray zip = goodArchive(c.compression);
        const ZipEntry entry = findEntry(zip, "text.bin");
        // The sum is made in 64 bits because the delta may be negative; the result fits the 32-bit
        // header field again. The compressed size is passed unchanged, so only the claim about the
        // output is wrong.
        patchSizes(zip, entry, entry.compressedSize, uint32_t(int64_t(entry.uncompressedSize) + c.delta),
                   true);
        writeAll(path("sized.fw"), zip);
        LogCapture capture;
        FirmwareBundle bundle;
        // The directory is well formed and the manifest untouched, so the fault must surface when
        // the member is read, not on opening.
        ASSERT_TRUE(bundle.open(path("sized.fw")));
        EXPECT_TRUE(bundle.readFile("text.bin").isNull());
        EXPECT_TRUE(capture.contains("Unable to read file: text.bin"))
            << capture.lines().join('\n').toStdString();
        expectRefusedWhenStreamed(bundle, "text.bin");
    }
}

TEST_F(BadInputTest, AbsurdDeclaredSizesAreRefusedBeforeReading) {
    struct Case {
        const char* what;
        uint32_t compressed; // 0: keep
        uint32_t uncompressed;
    };
    // Each case breaks a different bound. Deflate expands at most about 1032 to 1, so some 3000
    // compressed bytes can give about 3 MB, far short of 40 MiB. The last case claims a modest
    // 5000 bytes of output, which leaves the compressed size as the only reason to refuse.
    const Case cases[] = {
        {"4 GiB", 0, 0xFFFFFFF0u},
        {"beyond what deflate can expand to", 0, 40u * 1024 * 1024},
        {"compressed data larger than the archive", 0x7FFFFFFFu, 5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QByteArray zip = goodArchive();
        const ZipEntry entry = findEntry(zip, "noise.bin");
        patchSizes(zip, entry, c.compressed ? c.compressed : entry.compressedSize, c.uncompressed, true);
        writeAll(path("huge.fw"), zip);
        LogCapture capture;
        FirmwareBundle bundle;
        ASSERT_TRUE(bundle.open(path("huge.fw")));
        // The log line must give the claimed uncompressed size in all three cases, even where the
        // compressed size is what is wrong.
        EXPECT_TRUE(bundle.readFile("noise.bin").isNull());
        EXPECT_TRUE(
            capture.contains(QString("Refusing oversized file: noise.bin (%1 bytes)").arg(c.uncompressed)))
            << capture.lines().join('\n').toStdString();
        EXPECT_TRUE(bundle.source("noise.bin", "damaged").isNull()) << "refused from the directory alone";
    }
}

// Only the 1 GiB cap stops this one: the archive is large enough to hold the claimed compressed
// data, and that could inflate to the claimed size.
TEST_F(BadInputTest, MemberOverOneGibIsRefused) {
    BundleWriter w;
    // Stored, so that the padding takes up its full 1200 KiB and the archive really is longer than
    // the 1100 KiB claimed below.
    w.setCompression(BundleWriter::Compression::Store);
    w.addImage(400, 0, image("small.bin", bytesOf("tiny")));
    w.addMember("padding.bin", randomBytes(1200 * 1024, 3));
    QByteArray zip = readAll(write(w));
    const ZipEntry entry = findEntry(zip, "small.bin");
    // One byte over the cap: 1073741825. At about 1032 to 1, the claimed 1126400 compressed bytes
    // could expand to some 1.16 billion, so the ratio check has no ground to refuse.
    const uint32_t claimed = (1u << 30) + 1;
    // Offset 10 of a central directory record holds the compression method. Left as stored, the
    // member would claim two sizes that cannot both be true, and might be refused for that
    // instead.
    zip[int(entry.centralOffset + 10)] = 8; // deflate, in the central record only
    patchSizes(zip, entry, 1100 * 1024, claimed, false);
    writeAll(path("gib.fw"), zip);
    FirmwareBundle bundle;
    ASSERT_TRUE(bundle.open(path("gib.fw")));
    EXPECT_TRUE(bundle.readFile("small.bin").isNull());
    EXPECT_TRUE(log.contains(QString("Refusing oversized file: small.bin (%1 bytes)").arg(claimed)));
}

TEST_F(BadInputTest, HostileManifestsFailToParse) {
    std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE firmware [<!ENTITY l0 \"lol\">";
    // Each entity holds ten references to the one before. Starting from three letters, the ninth
    // level stands for 3 x 10^9 characters, from a manifest of well under a few kilobytes.
    for (int i = 1; i <= 9; ++i) {
        laughs += "<!ENTITY l" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; ++j)
            laughs += "&l" + std::to_string(i - 1) + ";";
        laughs += "\">";
    }
    laughs += "]><firmware><meta_data><comment>&l9;</comment></meta_data></firmware>";

    // Every element is closed properly, so the depth is the only thing wrong with this manifest.
    std::string deep = "<firmware><meta_data/>";
    for (int i = 0; i < 100000; ++i)
        deep += "<g>";
    deep += "<file name=\"x\"/>";
    for (int i = 0; i < 100000; ++i)
        deep += "</g>";
    deep += "</firmware>";

    // The length is given because random data may contain zero bytes. The string copies the data
    // before the temporary vector goes away at the end of the statement.
    const std::string binary(reinterpret_cast<const char*>(randomBytes(2000, 9).data()), 2000);

    struct Case {
        const char* what;
        // Only a reference, so the strings built above must outlive the table.
        const std::string& manifest;
    };
    const Case cases[] = {
        {"billion laughs", laughs}, {"100000 nested elements", deep}, {"binary junk", binary}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture capture;
        FirmwareBundle single;
        EXPECT_FALSE(single.open(withManifest(c.manifest)));
        Multibundle multi;
        EXPECT_FALSE(multi.open(withManifest(c.manifest)));
        // One line for each of the two readers; a count of two also shows that neither reports the
        // same failure twice.
        EXPECT_EQ(capture.lines().filter("FirmwareBundle: unable to parse manifest: ").size(), 2)
            << capture.lines().join('\n').toStdString();
    }
}

// A manifest that inflates to megabytes is refused before the XML parser sees it.
TEST_F(BadInputTest, OversizedManifestIsRefused) {
    // 17 MiB of spaces, which deflate packs into very little. The XML itself is valid, so size is
    // the only ground for refusal.
    const std::string manifest =
        "<firmware><meta_data><comment>" + std::string(17u << 20, ' ') + "</comment></meta_data></firmware>";
    const QString p = withManifest(manifest);
    const QString refusal = QString("Refusing oversized file: manifest.xml (%1 bytes)").arg(manifest.size());
    FirmwareBundle single;
    EXPECT_FALSE(single.open(p));
    Multibundle multi;
    EXPECT_FALSE(multi.open(p));
    // The whole log is compared, so the order counts: the reason first, then its consequence, once
    // for each reader. It must come before the read below, which could add lines.
    EXPECT_EQ(log.lines(),
              (QStringList{refusal, "Unable to open manifest", refusal, "Unable to open manifest"}));
    // The same member is an ordinary file to readFile.
    EXPECT_EQ(single.readFile("manifest.xml").size(), int(manifest.size()));
}

TEST_F(BadInputTest, ExternalEntitiesAreNotFetched) {
    const QString p = withManifest(R"(<?xml version="1.0"?><!DOCTYPE firmware [
        <!ENTITY secret SYSTEM "file:///etc/passwd">]>
        <firmware><meta_data><comment>&secret;</comment></meta_data></firmware>)");
    FirmwareBundle bundle;
    // Either outcome will do: the reader may reject the entity, or open the bundle without its
    // content. The word looked for is one that a password file normally contains.
    if (bundle.open(p)) {
        EXPECT_FALSE(bundle.metaData().comment.contains("root"));
    }
}

TEST_F(BadInputTest, NestingUpToTheLimitIsAccepted) {
    // The counterpart of the 100000 levels above: 200 must pass, and a file element that deep,
    // inside elements of no known meaning, must still be found.
    std::string manifest = "<firmware><meta_data/>";
    for (int i = 0; i < 200; ++i)
        manifest += "<g>";
    manifest += "<file name=\"deep\"/>";
    for (int i = 0; i < 200; ++i)
        manifest += "</g>";
    manifest += "<device_constraints><device_type>9</device_type></device_constraints></firmware>";
    FirmwareBundle bundle;
    ASSERT_TRUE(bundle.open(withManifest(manifest)));
    // value(0) gives an empty descriptor when the list is empty, so a lost file fails the
    // comparison instead of reading out of range. With no subarch given, the system type has 0
    // there.
    EXPECT_EQ(bundle.files(SystemType(9, 0)).value(0).name, "deep");
}

TEST_F(BadInputTest, ThousandsOfFileElementsAreRead) {
    std::string single = "<firmware><meta_data/><device_constraints><device_type>7</device_type>"
                         "</device_constraints>";
    std::string multi = "<firmware_multibundle><meta_data/>";
    for (int b = 0; b < 50; ++b) {
        multi += "<bundle device_type=\"" + std::to_string(b) + "\" subarch=\"0\">";
        // The names f0 to f199 come back in each of the 50 bundles, so the files have to be kept
        // apart by bundle and not by name.
        for (int i = 0; i < 200; ++i)
            multi += "<file name=\"f" + std::to_string(i) + "\"/>";
        multi += "</bundle>";
    }
    for (int i = 0; i < 20000; ++i)
        single += "<file name=\"f" + std::to_string(i) + "\" media_num=\"" + std::to_string(i) + "\"/>";
    single += "</firmware>";
    multi += "</firmware_multibundle>";

    setLogLevel(LOG_INFO); // keep 10000 "Found file" lines out of the test log
    FirmwareBundle s;
    ASSERT_TRUE(s.open(withManifest(single)));
    const QList<FileDescriptor> files = s.files(SystemType(7, 0));
    ASSERT_EQ(files.size(), 20000);
    // The last number shows that the elements were read through to the end and kept in order.
    EXPECT_EQ(files.last().media_num, 19999u);
    Multibundle m;
    ASSERT_TRUE(m.open(withManifest(multi)));
    EXPECT_EQ(m.bundleCount(), 50);
    EXPECT_EQ(m.files(SystemType(49, 0)).size(), 200);
    // Puts the level back for whatever runs next.
    setLogLevel(LOG_DEBUG);
}

TEST_F(BadInputTest, NumbersOutOfRangeAndNonHexReadAsSpecified) {
    const QString p =
        withManifest(R"(<firmware_multibundle><meta_data/><bundle device_type="99999999999" subarch="1">
        <file name="a" media_num="4294967296" file_number="-1" hash="zz12" file_key="abc" iv="0x10"/>
        <file name="b" media_num="4294967295" file_number="12abc" hash="" file_key="G0"/>
        </bundle></firmware_multibundle>)");
    Multibundle bundle;
    ASSERT_TRUE(bundle.open(p));
    // 99999999999 does not fit in 32 bits and reads as 0, while the subarch beside it is still
    // taken as 1. One bad number does not cost the bundle its place.
    EXPECT_EQ(bundle.systemTypes(), QList<SystemType>{SystemType(0, 1)});
    const QList<FileDescriptor> files = bundle.files(SystemType(0, 1));
    ASSERT_EQ(files.size(), 2);
    // 4294967296 is one more than 32 bits can hold and reads as 0; 4294967295 just fits and is
    // kept. A sign, or letters after the digits, also gives 0, so "12abc" does not read as 12.
    EXPECT_EQ(files[0].media_num, 0u);
    EXPECT_EQ(files[0].file_number, 0u);
    EXPECT_EQ(files[1].media_num, 4294967295u);
    EXPECT_EQ(files[1].file_number, 0u);
    // Hexadecimal fields are decoded as Qt's fromHex does (invalid digits skipped), and passed on.
    EXPECT_EQ(files[0].hash, QByteArray::fromHex("zz12"));
    // fromHex pairs digits from the right, so "abc" gives the two bytes 0A BC. In "0x10" the x is
    // skipped and 00 10 remains.
    EXPECT_EQ(files[0].file_key, QByteArray::fromHex("abc"));
    EXPECT_EQ(files[0].iv, QByteArray::fromHex("0x10"));
    EXPECT_TRUE(files[1].hash.isEmpty());
}

TEST_F(BadInputTest, LongAndOddMemberNamesAreJustNotFound) {
    BundleWriter w;
    w.addImage(400, 0, image("a.bin", bytesOf("a")));
    FirmwareBundle bundle;
    ASSERT_TRUE(bundle.open(write(w)));
    EXPECT_TRUE(bundle.readFile(QString(5000, 'x')).isNull());
    // The name is looked up as it stands: were the path resolved first, this one would lead to
    // a.bin and be found.
    EXPECT_TRUE(bundle.readFile(QString::fromUtf8("\xE2\x98\x83/../a.bin")).isNull());
    EXPECT_TRUE(bundle.readFile("").isNull());
    // The real member still reads after the misses, so a failed lookup leaves the bundle usable.
    EXPECT_EQ(bundle.readFile("a.bin"), QByteArray("a"));
}

} // namespace
