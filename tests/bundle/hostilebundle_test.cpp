// Bundles found by fuzzing to crash the reader or make it hold far more memory than the file is
// worth: a manifest the depth count gave up on, a member listed many times, a member whose declared
// size is far beyond what its data inflates to.

#include "tests/bundle/bundletestsupport.h"

#include "bundle/bundleimages.h"
#include "bundle/firmwarebundle.h"
#include "bundle/multibundle.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <random>

namespace {

using devsim::BundleWriter;

std::string nested(const std::string& head, const std::string& rootOpen, const std::string& rootClose,
                   int depth) {
    std::string xml = head + rootOpen + "<meta_data/>";
    xml.reserve(xml.size() + size_t(depth) * 7 + 64);
    for (int i = 0; i < depth; ++i)
        xml += "<g>";
    for (int i = 0; i < depth; ++i)
        xml += "</g>";
    return xml + rootClose;
}

// The DOM parser accepts each of these heads; the stream reader that counts the depth stops at
// them. Followed by 30,000 nested elements, the DOM parser would run out of stack.
TEST_F(BundleTest, ManifestsTheDepthCountCannotFinishAreRefused) {
    struct Case {
        const char* what;
        std::string head;
        std::string rootOpen;
    };
    const Case cases[] = {
        {"XML 1.1 declaration", "<?xml version=\"1.1\"?>", "<firmware>"},
        {"unknown encoding", "<?xml version=\"1.0\" encoding=\"x-tolvek-unknown\"?>", "<firmware>"},
        {"repeated attribute on the root", "", "<firmware a=\"1\" a=\"2\">"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString p = withManifest(nested(c.head, c.rootOpen, "</firmware>", 30000));
        EXPECT_LT(QFileInfo(p).size(), 2000) << "a small file, as found";
        LogCapture capture;
        FirmwareBundle single;
        EXPECT_FALSE(single.open(p));
        Multibundle multi;
        EXPECT_FALSE(multi.open(p));
        EXPECT_EQ(capture.lines().filter("FirmwareBundle: unable to parse manifest: ").size(), 2)
            << capture.lines().join('\n').toStdString();
    }
}

TEST_F(BundleTest, UsualDeclarationsStillOpen) {
    for (const char* head : {"", "<?xml version=\"1.0\"?>", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
                             "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" standalone=\"yes\"?>"}) {
        SCOPED_TRACE(head);
        FirmwareBundle bundle;
        EXPECT_TRUE(bundle.open(withManifest(
            std::string(head) + "<firmware><meta_data><comment>c</comment></meta_data>"
                                "<device_constraints><device_type>7</device_type></device_constraints>"
                                "<file name=\"a.bin\" type=\"fpga\"/></firmware>")));
        EXPECT_EQ(bundle.files(SystemType(7, 0)).size(), 1);
    }
}

// A real bundle that counts the member reads made through it.
class CountingBundle : public FirmwareBundle {
public:
    QByteArray readFile(const QString& name) override {
        ++reads;
        return FirmwareBundle::readFile(name);
    }
    ByteSource source(const QString& name, const QString& damage) override {
        ++reads;
        return FirmwareBundle::source(name, damage);
    }
    int reads = 0;
};

std::string listing(const std::vector<std::string>& names) {
    std::string xml = "<firmware><meta_data/><device_constraints><device_type>7</device_type>"
                      "</device_constraints>";
    for (const std::string& n : names)
        xml += "<file name=\"" + n + "\" type=\"fpga\"/>";
    return xml + "</firmware>";
}

TEST_F(BundleTest, AMemberListedManyTimesIsReadOnceAndShared) {
    const size_t sixteenMib = size_t(16) << 20;
    std::vector<std::string> names(64, "big.bin");
    names[10] = "BIG.BIN"; // the archive finds members ignoring case: still the same one
    const QString p = withManifest(listing(names), {{"big.bin", std::string(sixteenMib, '\0')}});
    EXPECT_LT(QFileInfo(p).size(), 40000) << "tens of kilobytes on disk, as found";

    CountingBundle bundle;
    ASSERT_TRUE(bundle.open(p));
    const QList<FileDescriptor> files = bundle.files(SystemType(7, 0));
    ASSERT_EQ(files.size(), 64);
    EXPECT_EQ(declaredImagesSize(bundle, files), int64_t(sixteenMib));

    const BundleImages images = readBundleImages(bundle, files);
    ASSERT_TRUE(images.ok) << images.error.toStdString();
    EXPECT_EQ(bundle.reads, 1);
    ASSERT_EQ(images.images.size(), 64);
    for (const ByteSource& image : images.images)
        EXPECT_EQ(image.size(), int64_t(sixteenMib));
    EXPECT_EQ(images.images[0].readAll(), QByteArray(int(sixteenMib), '\0'));
}

TEST_F(BundleTest, ImagesOverTheBudgetOrMissingAreRefusedBeforeAnyIsRead) {
    const std::vector<std::pair<std::string, std::string>> members = {
        {"a.bin", std::string(1000, 'a')}, {"b.bin", std::string(1000, 'b')}, {"c.bin", std::string(1000, 'c')}};
    struct Case {
        const char* what;
        std::vector<std::string> names;
        uint64_t budget;
        const char* error; // empty: accepted
    };
    const Case cases[] = {
        {"within the budget", {"a.bin", "b.bin", "a.bin"}, 2000, ""},
        {"over the budget", {"a.bin", "b.bin", "c.bin"}, 2999,
         "The images of the firmware file add up to 3000 bytes, more than the 2999 an upgrade may hold"},
        {"a member missing after others", {"a.bin", "b.bin", "gone.bin"}, 1u << 20,
         "File gone.bin is missing from the firmware file or cannot be read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CountingBundle bundle;
        ASSERT_TRUE(bundle.open(withManifest(listing(c.names), members)));
        LogCapture capture;
        const BundleImages images = readBundleImages(bundle, bundle.files(SystemType(7, 0)), c.budget);
        if (*c.error == '\0') {
            EXPECT_TRUE(images.ok);
            EXPECT_EQ(images.images.size(), int(c.names.size()));
            EXPECT_EQ(bundle.reads, 2);
            continue;
        }
        EXPECT_FALSE(images.ok);
        EXPECT_EQ(images.error, QString(c.error));
        EXPECT_TRUE(capture.contains(c.error)) << capture.lines().join('\n').toStdString();
        EXPECT_EQ(bundle.reads, 0) << "nothing read before the refusal";
        EXPECT_TRUE(images.images.isEmpty());
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TOLVEK_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TOLVEK_UNDER_SANITIZER 1
#endif
#endif

// The address space this process uses now, in bytes.
uint64_t addressSpaceBytes() {
    unsigned long long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%llu", &pages) != 1)
            pages = 0;
        std::fclose(f);
    }
    return pages * uint64_t(::sysconf(_SC_PAGESIZE));
}

// Opens the bundle and reads the member with at most 256 MiB more address space than in use now.
// 0 when the read was refused cleanly, 2 when the bundle did not open, 3 when the read succeeded.
int readUnderAddressSpaceLimit(const QString& bundlePath, const QString& member) {
    const rlim_t limit = addressSpaceBytes() + (rlim_t(256) << 20);
    const rlimit r{limit, limit};
    ::setrlimit(RLIMIT_AS, &r);
    FirmwareBundle bundle;
    if (!bundle.open(bundlePath))
        return 2;
    return bundle.readFile(member).isNull() ? 0 : 3;
}

// A member of about 600 KB that claims to inflate to about 600 MB (within what deflate could do, so
// only its data tells the truth). Reading it must not commit memory for the claim: under an address
// space limit well below the claim the read ends in a clean refusal, not an allocation failure.
TEST_F(BundleTest, AMembersDeclaredSizeIsNotReservedBeforeInflating) {
#ifdef TOLVEK_UNDER_SANITIZER
    GTEST_SKIP() << "a sanitizer's own mappings do not fit under an address space limit";
#endif
    std::mt19937 gen(5);
    std::vector<uint8_t> noise(600 * 1024);
    for (uint8_t& b : noise)
        b = static_cast<uint8_t>(gen());
    BundleWriter w;
    w.setManifest(listing({"claim.bin"}));
    w.addMember("claim.bin", noise);
    QByteArray zip = readAll(write(w, "claim.fw"));
    const ZipEntry entry = findEntry(zip, "claim.bin");
    ASSERT_EQ(entry.method, 8);
    const uint32_t claimed = entry.compressedSize * 1000;
    ASSERT_GT(claimed, 500u << 20);
    patchSizes(zip, entry, entry.compressedSize, claimed, true);
    writeAll(path("claim.fw"), zip);

    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(std::_Exit(readUnderAddressSpaceLimit(path("claim.fw"), "claim.bin")),
                ::testing::ExitedWithCode(0), "");
}

} // namespace
