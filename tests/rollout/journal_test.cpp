// The fleet's journal as a file of its own: what it refuses (and leaves as it was), what it reads, and
// which entries may skip a unit.
#include "rollout/journal.h"

#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Sixty-four characters, the length of a SHA-256 in hex. The tests open their journals for kSha,
// while kOtherSha marks an entry made with a different firmware file, which must not count for
// this one.
const QString kSha = QString(64, 'a');
const QString kOtherSha = QString(64, 'b');
// Holds no line end, so each test adds "\n" itself and can also leave it out or put the header in
// the wrong place.
const QByteArray kHeader =
    R"({"journal":"tolvek-upgrade fleet journal","format":1,"created":"2027-01-01T02:00:00Z"})";

// Builds one "end" line without its line end. The exit status and "changed" are the same for every
// outcome, so a "failed" entry here also says exit 0: tests that expect it not to count rest on
// the outcome alone.
QByteArray entry(const QString& address, const QString& outcome, const QString& sha, const QByteArray& unit) {
    QByteArray line = QString(R"({"event":"end","outcome":"%1","exit":0,"changed":true,"address":"%2",)"
                              R"("bundle_sha256":"%3","time":"2027-01-01T02:00:00Z")")
                          .arg(outcome, address, sha)
                          .toUtf8();
    // An empty `unit` leaves the key out altogether, as in a journal that names no unit. Otherwise
    // the bytes go in unquoted, so they must be a JSON value already. The closing brace comes last
    // for this reason.
    if (!unit.isEmpty())
        line += R"(,"unit":)" + unit;
    return line + "}";
}

// The two units share the system type and differ in device id and MAC, so telling them apart takes
// more than the type.
const QByteArray kUnitA = R"({"system_type":"202/0","device_id":4711,"mac":"02:00:00:00:12:67"})";
const QByteArray kUnitB = R"({"system_type":"202/0","device_id":4712,"mac":"02:00:00:00:12:68"})";

// Comparing parsed objects rather than text keeps key order and spacing out of the checks. Text
// that is no JSON object gives an empty object.
QJsonObject identity(const QByteArray& json) {
    return QJsonDocument::fromJson(json).object();
}

struct JournalTest : testing::Test {
    QTemporaryDir folder;
    // Uses the same path on each call and truncates it, so a later call replaces the journal an
    // earlier one wrote. The QFile closes on return, which puts the bytes on disk before a Journal
    // opens the path.
    QString write(const QByteArray& bytes) {
        const QString path = folder.filePath("journal");
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
        return path;
    }
    QByteArray read(const QString& path) {
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return file.readAll();
    }
};

} // namespace

// Files given as the journal by mistake, or damaged: each is refused with the line that shows it, and
// its bytes stay as they were.
TEST_F(JournalTest, Open_RefusesWhatIsNoWholeJournalAndLeavesItUnchanged) {
    // The lengths are given because the literals hold zero bytes, at which a QByteArray made from
    // the bare pointer would end. The 16 below is the line end, the 12 characters of the name, the
    // two escaped bytes and the literal's own terminating zero.
    QByteArray zip("PK\x03\x04\x14\x00\x00\x00\x08\x00", 10);
    zip += QByteArray(200, '\x7f') + QByteArray("\nmanifest.xml\x00\x01", 16);
    const struct {
        const char* name;
        QByteArray bytes;
        const char* says;
    } cases[] = {
        {"a firmware file", zip, "line 1"},
        {"an address file", "127.0.0.1:5000\n127.0.0.1:5001 max-speed=115200\n", "line 1 is neither"},
        {"garbage", "\x01\x02garbage\xff\xfe\n", "line 1 is neither"},
        {"zeros", QByteArray(4096, '\0'), "line 1 holds zero bytes"},
        {"zeros ending in a line end", QByteArray(4095, '\0') + '\n', "line 1 holds zero bytes"},
        {"a torn last line",
         kHeader + "\n" + entry("a:1", "done", kSha, kUnitA) + "\n" + R"({"event":"end","out)",
         "its last line (line 3) is cut short"},
        {"a header, then a line that is no entry",
         kHeader + "\n" + "{\"event\":\"phase\",\"phase\":\"writing\"}\n",
         "line 2 is not one of a journal's entries"},
        {"an entry with an outcome never written",
         kHeader + "\n" + entry("a:1", "perfect", kSha, kUnitA) + "\n", "line 2 is not one"},
        {"zeros after the entries", kHeader + "\n" + QByteArray(512, '\0') + "\n", "line 2 holds zero bytes"},
        {"a second header", kHeader + "\n" + entry("a:1", "done", kSha, kUnitA) + "\n" + kHeader + "\n",
         "line 3 is not one"},
        {"a newer format",
         R"({"journal":"tolvek-upgrade fleet journal","format":2})"
         "\n",
         "names journal format 2"},
        {"blank lines only", "\n\n  \n", "neither a journal's header nor any entry"},
        {"a JSON document of another kind",
         R"({"document":"info","schema":"tolvek-upgrade/1"})"
         "\n",
         "line 1 is neither"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = write(c.bytes);
        Journal journal;
        QString error;
        EXPECT_FALSE(journal.open(path, kSha, error));
        EXPECT_FALSE(journal.isOpen());
        EXPECT_TRUE(error.startsWith(path + " is not a fleet journal: ")) << error.toStdString();
        EXPECT_TRUE(error.contains(c.says)) << error.toStdString();
        EXPECT_TRUE(error.contains("the file was not changed")) << error.toStdString();
        // Compared byte for byte with what was written, so a header added or a torn line trimmed
        // before the refusal would show here.
        EXPECT_EQ(read(path), c.bytes);
    }
}

// A new journal (no file, or an empty one) starts with its header, and reads back as a journal with
// the entries appended to it.
TEST_F(JournalTest, Open_StartsANewJournalWithItsHeaderAndReadsItBack) {
    for (const bool exists : {false, true}) {
        SCOPED_TRACE(exists ? "an empty file" : "no file");
        // Each round has a name of its own, so the second does not find the journal the first one
        // left.
        const QString path = folder.filePath(exists ? "empty" : "new");
        if (exists)
            QFile(path).open(QIODevice::WriteOnly);
        {
            // The inner scope destroys this Journal before the file is read and opened again, so
            // what follows sees only what reached the file.
            Journal journal;
            QString error;
            ASSERT_TRUE(journal.open(path, kSha, error)) << error.toStdString();
            QJsonObject end = QJsonDocument::fromJson(entry("a:1", "done", kSha, kUnitA)).object();
            // Taken out so that the hash found in the line further down can only come from
            // append(), which must add the one given to open().
            end.remove("bundle_sha256");
            ASSERT_TRUE(journal.append(end));
        }
        const QByteArray text = read(path);
        const QList<QByteArray> lines = text.split('\n');
        // Two lines that each end in "\n" split into three parts, the last one empty. A missing
        // final line end would give two.
        ASSERT_EQ(lines.size(), 3) << text.toStdString();
        const QJsonObject header = QJsonDocument::fromJson(lines[0]).object();
        EXPECT_EQ(header["journal"].toString(), "tolvek-upgrade fleet journal");
        EXPECT_EQ(header["format"].toInt(), 1);
        const QJsonObject line = QJsonDocument::fromJson(lines[1]).object();
        EXPECT_EQ(line["bundle_sha256"].toString(), kSha);
        EXPECT_EQ(line["unit"].toObject(), identity(kUnitA));

        Journal again;
        QString error;
        ASSERT_TRUE(again.open(path, kSha, error)) << error.toStdString();
        EXPECT_FALSE(again.headerless());
        // An ASSERT, since the next line dereferences the pointer and a null would crash the test
        // program.
        ASSERT_NE(again.doneFor("a:1"), nullptr);
        EXPECT_EQ(again.doneFor("a:1")->unit, identity(kUnitA));
        EXPECT_EQ(again.doneCount(), 1);
        // Opened twice, the header is still written once.
        EXPECT_EQ(read(path).count("tolvek-upgrade fleet journal"), 1);
    }
}

// Which entry counts for an address: the last one of the same bundle, when it ended done or current
// and names the unit. A journal of an earlier version names no unit, so it skips none.
TEST_F(JournalTest, DoneFor_TheLastEndOfTheBundleWhenItNamesAUnit) {
    // Of the six addresses only b:2 and c:3 may skip: b:2 because its later "done" replaces
    // "failed", c:3 because "current" counts like "done". For a:1 the same rule works the other
    // way, as its later "failed" cancels the "done".
    const QByteArray text = kHeader + "\n" +                                 //
                            entry("a:1", "done", kSha, kUnitA) + "\n" +      // later failed
                            entry("a:1", "failed", kSha, kUnitA) + "\n" +    //
                            entry("b:2", "failed", kSha, kUnitB) + "\n" +    // later done
                            entry("b:2", "done", kSha, kUnitB) + "\n" +      //
                            entry("c:3", "current", kSha, kUnitA) + "\n" +   //
                            entry("d:4", "done", kOtherSha, kUnitA) + "\n" + // another firmware file
                            entry("e:5", "done", kSha, "") + "\n" +          // no unit named
                            entry("f:6", "stopped", kSha, kUnitB) + "\n";
    Journal journal;
    QString error;
    ASSERT_TRUE(journal.open(write(text), kSha, error)) << error.toStdString();
    EXPECT_EQ(journal.doneFor("a:1"), nullptr);
    ASSERT_NE(journal.doneFor("b:2"), nullptr);
    EXPECT_EQ(journal.doneFor("b:2")->unit, identity(kUnitB));
    ASSERT_NE(journal.doneFor("c:3"), nullptr);
    EXPECT_EQ(journal.doneFor("c:3")->outcome, "current");
    EXPECT_EQ(journal.doneFor("d:4"), nullptr);
    EXPECT_EQ(journal.doneFor("e:5"), nullptr);
    EXPECT_EQ(journal.doneFor("f:6"), nullptr);
    // An address without any entry gets null as well, the same answer as one whose entry does not
    // count.
    EXPECT_EQ(journal.doneFor("z:9"), nullptr);
    EXPECT_EQ(journal.doneCount(), 2);

    // Without a header the first line must itself be a valid entry for the file to be accepted.
    // write() reuses the path, so this replaces the text `journal` was opened on, and the checks
    // on `journal` have to come before it.
    const QByteArray old = entry("a:1", "done", kSha, "") + "\n" + entry("b:2", "current", kSha, "") + "\n";
    const QString oldPath = write(old);
    Journal earlier;
    ASSERT_TRUE(earlier.open(oldPath, kSha, error)) << error.toStdString();
    EXPECT_TRUE(earlier.headerless());
    EXPECT_EQ(earlier.doneFor("a:1"), nullptr);
    EXPECT_EQ(earlier.doneCount(), 0);
    // Appended to as it is: no header is put in front of its lines.
    ASSERT_TRUE(earlier.append(QJsonDocument::fromJson(entry("a:1", "done", kSha, kUnitA)).object()));
    // Only the front is compared: a header put before the old entries would move them and fail
    // this, while the appended line may follow in whatever form append() gives it.
    EXPECT_TRUE(read(oldPath).startsWith(old));
}

TEST(JournalUnit, SameUnit_NeedsTheSameNamedIdentity) {
    const struct {
        const char* name;
        // The order matters to the cases: a device id missing from what was found and one missing
        // from what was recorded are separate rows, and both must give false. A system type alone
        // never identifies a unit, even when equal, while an equal MAC beside it does without a
        // device id.
        QByteArray recorded, found;
        bool same;
    } cases[] = {
        {"the same unit", kUnitA, kUnitA, true},
        {"another MAC and device id", kUnitA, kUnitB, false},
        {"another MAC only", kUnitA, R"({"system_type":"202/0","device_id":4711,"mac":"02:00:00:00:12:99"})",
         false},
        {"another device id only", kUnitA,
         R"({"system_type":"202/0","device_id":1,"mac":"02:00:00:00:12:67"})", false},
        {"another system type", kUnitA,
         R"({"system_type":"203/0","device_id":4711,"mac":"02:00:00:00:12:67"})", false},
        {"found without its settings", kUnitA, R"({"system_type":"202/0"})", false},
        {"known by its system type alone", R"({"system_type":"202/0"})", R"({"system_type":"202/0"})", false},
        {"known by its MAC alone", R"({"system_type":"202/0","mac":"02:00:00:00:12:67"})",
         R"({"system_type":"202/0","mac":"02:00:00:00:12:67"})", true},
        {"a device id where none was", R"({"system_type":"202/0","mac":"02:00:00:00:12:67"})", kUnitA, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Journal::sameUnit(identity(c.recorded), identity(c.found)), c.same);
    }
}
