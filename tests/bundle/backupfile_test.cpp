// The backup file: what a backup writes is what a restore reads back, a firmware reader opens it as
// an ordinary single-device bundle of its images, and no damaged byte passes unnoticed.
#include "bundle/backupfile.h"
#include "bundle/firmwarebundle.h"
#include "tests/bundle/bundletestsupport.h"
#include "tests/common/bytepattern.h"

#include <QFile>
#include <QRegularExpression>

namespace {

// Tests call unitRecord() a second time to get the bytes they expect, so the same length and seed
// must give the same pattern on every call.
QByteArray bytesFrom(size_t n, uint32_t seed) {
    return qbytes(testbytes::pattern(n, seed));
}

// Fills only what a caller must choose. The image-only fields (format and the invariant key and
// value) keep their defaults, and so do the checksums, which the tests work out from the bytes
// instead.
BackupMember member(BackupMember::Role role, int32_t position, int32_t listed, const std::string& name,
                    int32_t typeCode, const QByteArray& bytes, const QString& type = QString()) {
    BackupMember m;
    m.role = role;
    m.position = position;
    m.listed = listed;
    m.storedName = name;
    m.typeCode = typeCode;
    m.type = type;
    m.bytes = bytes;
    return m;
}

// A model 202 as a backup holds it, with an empty file and a name that is no text.
BackupRecord unitRecord() {
    BackupRecord r;
    r.systemType = {202, 0};
    r.deviceId = 0x00CA0001;
    r.mac = QByteArray::fromHex("0066ca000001");
    r.created = QDateTime(QDate(2026, 12, 16), QTime(5, 40, 0), Qt::UTC);
    // No member below sits on position 3, the one file system marked unreadable. That entry alone
    // must make the record read back as partial.
    r.fileSystems = {{0, "SFS", true}, {1, "CodeA", true}, {2, "Onefile", true}, {3, "unknown", false}};
    // The tests rely on this order and these sizes: one settings file, three images and two kept
    // files, with the first image at index 1. The settings file is the only member of 180 bytes,
    // which lets a forged manifest pick it out by its size. The odd name is built with an explicit
    // length of 5, and its last byte, 0xFE, cannot occur in UTF-8.
    r.members = {member(BackupMember::Role::Settings, 0, 0, "invariants", 2, bytesFrom(180, 1)),
                 member(BackupMember::Role::Image, 0, 1, "top.rbf", 1, bytesFrom(3000, 2), "fpga"),
                 member(BackupMember::Role::Kept, 0, 2, std::string("odd\x01\xfe", 5), 5, bytesFrom(40, 3)),
                 member(BackupMember::Role::Kept, 0, 3, "empty", 7, QByteArray()),
                 // The same name again on another medium, in another case: the members must differ.
                 member(BackupMember::Role::Image, 1, 0, "TOP.RBF", 0, bytesFrom(49452, 4), "mcu"),
                 member(BackupMember::Role::Image, 2, 0, "config.ini", 0, bytesFrom(60, 5), "mcu")};
    // Only this image gets a format and an invariant pair, so both readers can be checked for
    // carrying them through. The other images leave them unset.
    r.members[1].format = "rbf";
    r.members[1].invariantKey = "fpga_filename";
    r.members[1].invariantValue = "top.rbf";
    return r;
}

// Each test writes into the fixture's own paths. The helper below serves the tests that change a
// manifest and want the change judged on its content rather than stopped by the record's hash.
class BackupFileTest : public BundleTest {
protected:
    // `manifest` over `members`, with the record's SHA-256 made for it: a forger who mends the hash
    // too, so that what refuses the record is the record's own check.
    QString rehashed(const QString& manifest, std::vector<std::pair<std::string, std::string>> members) {
        // The hash must cover exactly the bytes that go into the archive, so the text is converted
        // once and the same bytes are both hashed and written.
        const QByteArray utf8 = manifest.toUtf8();
        // The list is taken by value, so this entry goes into a copy. A caller can pass the same
        // members again and again without collecting stale hashes.
        members.emplace_back("record.sha256", backupSha256(utf8).toHex().toStdString());
        return withManifest(utf8.toStdString(), members);
    }
};

} // namespace

TEST_F(BackupFileTest, WhatIsWrittenReadsBackWithItsRecordAndEveryFile) {
    const BackupRecord written = unitRecord();
    QString error;
    ASSERT_TRUE(writeBackupFile(path("unit.fw"), written, &error)) << error.toStdString();
    // The temporary name must be gone once the write has succeeded, leaving only the finished
    // file.
    EXPECT_FALSE(QFile::exists(path("unit.fw.part")));

    BackupRecord read;
    bool isBackup = false;
    ASSERT_TRUE(readBackupFile(path("unit.fw"), read, &error, &isBackup)) << error.toStdString();
    EXPECT_TRUE(isBackup);
    EXPECT_EQ(read.systemType, written.systemType);
    EXPECT_EQ(read.deviceId, written.deviceId);
    EXPECT_EQ(read.mac, written.mac);
    EXPECT_EQ(read.created, written.created);
    ASSERT_EQ(read.fileSystems.size(), written.fileSystems.size());
    EXPECT_FALSE(read.fileSystems[3].readable);
    // unitRecord() never sets this flag; the expected value follows from the unreadable fourth
    // file system.
    EXPECT_TRUE(read.partial) << "a file system left out makes a backup partial";
    EXPECT_TRUE(read.hashed);
    // An assertion rather than an expectation, because the loop indexes both lists with the same
    // i.
    ASSERT_EQ(read.members.size(), written.members.size());
    for (int i = 0; i < written.members.size(); ++i) {
        SCOPED_TRACE(i);
        const BackupMember& w = written.members[i];
        const BackupMember& r = read.members[i];
        EXPECT_EQ(r.role, w.role);
        EXPECT_EQ(r.position, w.position);
        EXPECT_EQ(r.listed, w.listed);
        EXPECT_EQ(r.storedName, w.storedName);
        EXPECT_EQ(r.typeCode, w.typeCode);
        EXPECT_EQ(r.bytes.readAll(), w.bytes.readAll());
        // The written record carries no checksums of its own, so the expected values are computed
        // afresh from the source bytes.
        EXPECT_EQ(r.crc32, backupCrc32(w.bytes.readAll()));
        EXPECT_EQ(r.sha256, backupSha256(w.bytes.readAll()));
    }
    EXPECT_EQ(read.members[1].invariantKey, "fpga_filename");
    EXPECT_EQ(read.members[1].format, "rbf");

    // A second backup never replaces the first.
    EXPECT_FALSE(writeBackupFile(path("unit.fw"), written, &error));
    // The message is checked too, so that a write failing for some other reason does not pass as a
    // refusal to overwrite.
    EXPECT_TRUE(error.contains("already exists")) << error.toStdString();
}

TEST_F(BackupFileTest, TheFirmwareReaderOpensItAsTheUnitsImages) {
    QString error;
    ASSERT_TRUE(writeBackupFile(path("unit.fw"), unitRecord(), &error)) << error.toStdString();
    FirmwareBundle bundle;
    ASSERT_TRUE(bundle.open(path("unit.fw")));
    ASSERT_EQ(bundle.systemTypes().size(), 1);
    // The system type is the one in the record, so the images are found under the same key the
    // unit itself has.
    EXPECT_EQ(bundle.systemTypes()[0], SystemType(202, 0));
    const QList<FileDescriptor> files = bundle.files({202, 0});
    // The images only: the settings file and the kept files are no upload's business.
    ASSERT_EQ(files.size(), 3);
    EXPECT_EQ(files[0].name, "top.rbf");
    EXPECT_EQ(files[0].type, "fpga");
    EXPECT_EQ(files[0].media_num, 0u);
    EXPECT_EQ(files[0].format, "rbf");
    EXPECT_EQ(files[0].invariant_filename_key, "fpga_filename");
    EXPECT_EQ(files[0].invariant_filename_value, "top.rbf");
    EXPECT_EQ(files[1].type, "mcu");
    EXPECT_EQ(files[1].media_num, 1u);
    // Compared in lower case, since the stored name TOP.RBF would differ from top.rbf by case
    // alone. The first image keeps its name and the second must be given another.
    EXPECT_NE(files[1].name.toLower(), "top.rbf") << "two members share a name";
    EXPECT_EQ(files[2].name, "config.ini");
    // The listed name is also the key for reading, so a renamed member must be found under its new
    // name.
    for (const FileDescriptor& f : files)
        EXPECT_FALSE(bundle.readFile(f.name).isEmpty()) << f.name.toStdString();
    EXPECT_EQ(bundle.readFile("top.rbf"), unitRecord().members[1].bytes);
}

TEST_F(BackupFileTest, AnOrdinaryFirmwareFileIsNoBackup) {
    devsim::BundleWriter w;
    w.addImage(202, 0, devsim::bundleImage("top.rbf", "fpga", 0, testbytes::pattern(100, 1)));
    const QString fw = write(w);
    BackupRecord record;
    QString error;
    // Starts as true so that the reader has to clear it; a flag left untouched would fail the
    // check below.
    bool isBackup = true;
    EXPECT_FALSE(readBackupFile(fw, record, &error, &isBackup));
    EXPECT_FALSE(isBackup);
    EXPECT_TRUE(error.contains("is not a backup")) << error.toStdString();
}

TEST_F(BackupFileTest, NoFlippedByteGoesUnnoticed) {
    QString error;
    ASSERT_TRUE(writeBackupFile(path("unit.fw"), unitRecord(), &error)) << error.toStdString();
    const QByteArray good = readAll(path("unit.fw"));
    BackupRecord original;
    // The undamaged file must read first: it supplies the values that every accepted flip is
    // compared with.
    ASSERT_TRUE(readBackupFile(path("unit.fw"), original, &error));
    // Every byte of the archive's structure and manifest, and a sample of the members' data: each
    // flip is refused, or (in a field nothing reads, such as a member's time) changes nothing read.
    int refused = 0, harmless = 0;
    // The condition chooses the step, not the offset. Below 1536 it moves by one byte; from 1536
    // it moves by 211, so the next offset is 1747; past size minus 2560 it moves by one again.
    // Trying each byte of the large images would mean a full write and read for every one of them.
    for (int at = 0; at < good.size(); at += at < 1536 || at > good.size() - 2560 ? 1 : 211) {
        QByteArray bad = good;
        // Exclusive-or with a nonzero mask always changes the byte, so no pass tests an intact
        // file by accident.
        bad[at] = static_cast<char>(bad[at] ^ 0x10);
        writeAll(path("bad.fw"), bad);
        BackupRecord read;
        if (!readBackupFile(path("bad.fw"), read, &error)) {
            ++refused;
            continue;
        }
        // An accepted file has to match the original in all that is compared here. The assertions
        // end the test at the first difference and name the offset of the flip.
        ++harmless;
        ASSERT_EQ(read.members.size(), original.members.size()) << "flip at " << at;
        for (int i = 0; i < read.members.size(); ++i) {
            ASSERT_EQ(read.members[i].bytes.readAll(), original.members[i].bytes.readAll())
                << "flip at " << at;
            ASSERT_EQ(read.members[i].storedName, original.members[i].storedName) << "flip at " << at;
            ASSERT_EQ(read.members[i].position, original.members[i].position) << "flip at " << at;
            ASSERT_EQ(read.members[i].typeCode, original.members[i].typeCode) << "flip at " << at;
        }
        ASSERT_EQ(read.deviceId, original.deviceId) << "flip at " << at;
        ASSERT_EQ(read.mac, original.mac) << "flip at " << at;
    }
    // Guards against a run in which nothing was refused. The number of harmless flips is only
    // noted in the test report, with no limit set on it.
    EXPECT_GT(refused, 0);
    RecordProperty("harmless", harmless);
}

TEST_F(BackupFileTest, AMissingMemberOrAForgedRecordIsRefused) {
    QString error;
    ASSERT_TRUE(writeBackupFile(path("unit.fw"), unitRecord(), &error)) << error.toStdString();
    FirmwareBundle reader;
    ASSERT_TRUE(reader.open(path("unit.fw")));
    const QString manifest = QString::fromUtf8(reader.readFile("manifest.xml"));
    // The members as written, to go under a forged manifest.
    std::vector<std::pair<std::string, std::string>> members;
    // The leading space keeps stored_name out: there the letters "name" follow an underscore, not
    // a space. Images are named by one attribute and the other files by the other, so both are
    // needed to collect every member.
    static const QRegularExpression named(" (?:member|name)=\"([^\"]+)\"");
    for (auto it = named.globalMatch(manifest); it.hasNext();) {
        const QString name = it.next().captured(1);
        members.emplace_back(name.toStdString(), reader.readFile(name).toStdString());
    }
    // Six is the number of members in unitRecord(). Were one missed, every forged case below would
    // be refused for the missing member and prove nothing.
    ASSERT_EQ(members.size(), 6u);
    {
        // The control: the unchanged manifest, rebuilt the same way, must be accepted. Any refusal
        // below then comes from the edit alone.
        const QString same = rehashed(manifest, members);
        BackupRecord read;
        ASSERT_TRUE(readBackupFile(same, read, &error))
            << "the members alone make a backup: " << error.toStdString();
        EXPECT_TRUE(read.hashed);
    }
    // The pattern is a regular expression, the replacement is plain text, and the name only labels
    // a failure.
    struct Case {
        const char* name;
        QString pattern, to;
    };
    // Each case breaks one statement of the manifest and leaves the member data alone. The SHA-256
    // case replaces just the first eight digits, so the value stays the right length and fails by
    // content, not by form.
    const Case cases[] = {
        {"a member's CRC-32", "crc32=\"[0-9a-f]{8}\"", "crc32=\"01234567\""},
        {"a member's size", "size=\"180\"", "size=\"181\""},
        {"a member that is not there", "member=\"invariants\"", "member=\"gone\""},
        {"a file system the files name", "position=\"0\"", "position=\"9\""},
        {"the record's system type", "system_type=\"202\"", "system_type=\"203\""},
        {"a stored name that is no hexadecimal", "stored_name=\"[0-9a-f]+\"", "stored_name=\"xyz\""},
        {"a member's SHA-256", "sha256=\"[0-9a-f]{8}", "sha256=\"01234567"},
        {"two files naming one member", "name=\"config.ini\"", "name=\"top.rbf\""},
        {"a second settings file", "<kept ", "<settings "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString forged = manifest;
        const QRegularExpressionMatch match = QRegularExpression(c.pattern).match(forged);
        // A pattern that no longer fits the manifest stops the test here, instead of passing an
        // unforged file on.
        ASSERT_TRUE(match.hasMatch());
        // Replaces the first match only, by position, so one element changes while others like it
        // stay correct.
        forged.replace(match.capturedStart(), match.capturedLength(), c.to);
        const QString bad = rehashed(forged, members);
        BackupRecord read;
        EXPECT_FALSE(readBackupFile(bad, read, &error));
        EXPECT_TRUE(error.contains("is damaged")) << error.toStdString();
        // A refused file must leave no members behind, so a caller who overlooks the result has
        // nothing to restore.
        EXPECT_TRUE(read.members.isEmpty());
    }
}

// The record's own hash: one changed digit (a file's medium) is refused even where every member
// still matches; a backup written before records carried hashes is read, and says so.
TEST_F(BackupFileTest, AnEditedRecordIsRefusedAndAnOlderOneIsReadOnItsCrc32s) {
    QString error;
    ASSERT_TRUE(writeBackupFile(path("unit.fw"), unitRecord(), &error)) << error.toStdString();
    FirmwareBundle reader;
    ASSERT_TRUE(reader.open(path("unit.fw")));
    const QString manifest = QString::fromUtf8(reader.readFile("manifest.xml"));
    std::vector<std::pair<std::string, std::string>> members;
    static const QRegularExpression named(" (?:member|name)=\"([^\"]+)\"");
    for (auto it = named.globalMatch(manifest); it.hasNext();) {
        const QString name = it.next().captured(1);
        members.emplace_back(name.toStdString(), reader.readFile(name).toStdString());
    }
    // The hash as written is kept last in the list: the first half of the test needs it unchanged,
    // and the second half removes it from the end.
    members.emplace_back("record.sha256", reader.readFile("record.sha256").toStdString());

    QString edited = manifest;
    // The pattern has a single group, so the replacement reads as group 1 followed by a literal 1,
    // and media_num="0" becomes media_num="1". Excluding the closing bracket keeps the match
    // inside the settings element.
    edited.replace(QRegularExpression("(<settings [^>]*media_num=\")0\""), "\\11\"");
    ASSERT_NE(edited, manifest);
    BackupRecord read;
    // Goes round rehashed() on purpose, so the edited manifest meets the hash made for the
    // original one.
    EXPECT_FALSE(readBackupFile(withManifest(edited.toStdString(), members), read, &error));
    EXPECT_TRUE(error.contains("its record does not match its SHA-256")) << error.toStdString();

    // Version 1: no SHA-256 anywhere, no record.sha256.
    QString older = manifest;
    older.replace("version=\"2\"", "version=\"1\"");
    // The space before the attribute goes with it, and every element loses its hash, not just the
    // first.
    older.replace(QRegularExpression(" sha256=\"[0-9a-f]+\""), "");
    // Drops record.sha256, which was added last above.
    members.pop_back();
    ASSERT_TRUE(readBackupFile(withManifest(older.toStdString(), members), read, &error))
        << error.toStdString();
    EXPECT_FALSE(read.hashed);
    EXPECT_EQ(read.members.size(), unitRecord().members.size());
}
