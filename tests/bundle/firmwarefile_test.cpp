// The one rule both front ends open a .fw file by: a multibundle first, then a single-device bundle.

#include "tests/bundle/bundletestsupport.h"

#include "bundle/firmwarefile.h"

namespace {

using devsim::BundleWriter;

class FirmwareFileTest : public BundleTest {};

TEST_F(FirmwareFileTest, EachFormOpensAsItsKindAndAnythingElseAsNone) {
    devsim::BundleImage image = devsim::bundleImage("a.bin", "mcu", 1, bytesOf("image"));
    BundleWriter multi(BundleWriter::Form::Multibundle);
    multi.addImage(202, 1, image);
    BundleWriter single;
    single.addImage(202, 0, image);
    writeAll(path("junk.fw"), "not a zip archive");
    const struct {
        QString file;
        OpenedFirmware::Kind kind;
        QList<SystemType> serves;
    } cases[] = {
        {write(multi, "multi.fw"), OpenedFirmware::Kind::Multibundle, {{202, 1}}},
        {write(single, "single.fw"), OpenedFirmware::Kind::Firmware, {{202, 0}}},
        {path("junk.fw"), OpenedFirmware::Kind::None, {}},
        {path("missing.fw"), OpenedFirmware::Kind::None, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.toStdString());
        const OpenedFirmware opened = openFirmwareFile(c.file, signing::SignaturePolicy{});
        EXPECT_EQ(opened.kind, c.kind);
        EXPECT_EQ(opened.ok(), c.kind != OpenedFirmware::Kind::None);
        // Even a file that opened as neither leaves a bundle, one that serves no device.
        ASSERT_TRUE(opened.bundle);
        EXPECT_EQ(opened.bundle->systemTypes(), c.serves);
    }
}

} // namespace
