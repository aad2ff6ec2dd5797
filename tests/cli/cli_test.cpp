// tolvek-upgrade-cli as an operator's script runs it: a real process against tolvek-devsim
// processes over TCP and a pseudo-terminal COM port.
#include "tests/cli/clifixture.h"

#include <QCryptographicHash>
#include <QJsonArray>

#include <zip.h>

#include <csignal>

using devsim::bundleImage;
using devsim::BundleWriter;
using namespace clitest;

namespace {

// The events of one kind.
QList<QJsonObject> eventsOf(const QList<QJsonObject>& events, const QString& kind) {
    // Events keep their order, so callers can compare the first and the last one. An object
    // without an "event" key yields an undefined value, which equals no string, so it is left out.
    QList<QJsonObject> found;
    for (const QJsonObject& e : events)
        if (e["event"] == kind)
            found << e;
    return found;
}

// The phases in order: "writing 1/2" with the image, the others by name.
QStringList phasesOf(const QList<QJsonObject>& events) {
    QStringList phases;
    for (const QJsonObject& e : eventsOf(events, "phase")) {
        QString phase = e["phase"].toString();
        // Only phases that carry an "image" field get a suffix: image 1 of images 2 gives "writing
        // 1/2", while "settings" stays bare. Repeated phases are kept, so a phase announced twice
        // shows up in the comparison.
        if (e.contains("image"))
            phase += QString(" %1/%2").arg(e["image"].toInt()).arg(e["images"].toInt());
        phases << phase;
    }
    return phases;
}

} // namespace

// Refused command lines end with status 2, nothing on standard output and one line on standard
// error. No device runs and no f.fw is written, so the arguments have to be judged first: the
// error for a file that can't be opened has no "see --help" ending and would fail here.
TEST_F(CliTest, UsageErrorsAndVersion) {
    EXPECT_EQ(cli({"--version"}).out, QStringList{"tolvek-upgrade-cli 3.2.2"});
    // The cases cover missing arguments, neither or both of --commit and --rollback, options given
    // to a command that does not take them, options that exclude each other, and malformed values
    // such as a reconnect timing of one number where kRemoteTiming has three.
    for (const QStringList& args :
         {QStringList{}, QStringList{"frobnicate"}, QStringList{"upload", "x"},
          QStringList{"remote", "h", "f.fw"}, QStringList{"remote", "h", "f.fw", "--commit", "--rollback"},
          QStringList{"list", "--bogus"}, QStringList{"inspect", "f.fw", "--commit"},
          QStringList{"upload", "a", "f.fw", "--test-reconnect-timing", "1,1"},
          QStringList{"remote", "h", "f.fw", "--commit", "--test-reconnect-timing", "1"},
          QStringList{"backup", "a"}, QStringList{"upload", "a", "f.fw", "--force"},
          QStringList{"restore", "a", "b.fw", "--backup", "d"},
          QStringList{"backup", "a", "b.fw", "--dry-run"},
          QStringList{"upload", "a", "f.fw", "--dry-run", "--backup", "d"},
          QStringList{"fleet", "f.fw", "a", "--remote", "--commit", "--backup", "d"}}) {
        const Result r = cli(args);
        EXPECT_EQ(r.code, 2) << args.join(' ').toStdString();
        EXPECT_TRUE(r.out.isEmpty());
        // One line that says what is wrong, not the whole usage.
        EXPECT_EQ(r.err.count('\n'), 1) << r.err.toStdString();
        // With exactly one newline counted above, this also proves that the newline is the last
        // character, so no second line follows the hint.
        EXPECT_TRUE(r.err.endsWith(" see --help\n")) << r.err.toStdString();
    }
    const QStringList help = cli({"--help"}).out;
    // QStringList::contains compares whole elements, so a help line has to match to the letter,
    // its two leading spaces included. A new option for one of these commands means changing the
    // text here too.
    EXPECT_TRUE(
        help.contains("  tolvek-upgrade-cli upload ADDRESS FILE.fw [--verify] [--dry-run] [--skip-current] "
                      "[--backup DIR]"));
    EXPECT_TRUE(
        help.contains("  tolvek-upgrade-cli restore ADDRESS BACKUP.fw [--dry-run] [--force] [--retries N]"))
        << help.join('\n').toStdString();
    EXPECT_TRUE(help.contains(
        "  tolvek-upgrade-cli remote HOST[:PORT] FILE.fw (--commit | --rollback) [--require-signature]"));
    EXPECT_TRUE(help.contains("  tolvek-upgrade-cli sign FILE --key KEY.pem --cert CERT.pem"));
    // The options for tests stay out of it.
    EXPECT_FALSE(help.join('\n').contains("--test-")) << help.join('\n').toStdString();
}

// An option or a command that is not one: a line that names it, with the one meant when it is a slip
// of a letter or two, and exit status 2.
TEST_F(CliTest, UnknownOptionSaysWhichAndSuggestsANearMiss) {
    // The table pairs slips of one missing letter (--verfy) or two swapped ones (--jbos, uplaod)
    // with words that are near nothing, where no suggestion may appear.
    const struct {
        QStringList args;
        const char* error;
    } cases[] = {
        {{"upload", "a", "f.fw", "--verfy"}, "unknown option --verfy; did you mean --verify? see --help"},
        {{"fleet", "f.fw", "a", "--jbos", "2"}, "unknown option --jbos; did you mean --jobs? see --help"},
        {{"fleet", "f.fw", "a", "--skip-curent"},
         "unknown option --skip-curent; did you mean --skip-current? see --help"},
        {{"list", "--bogus"}, "unknown option --bogus; see --help"},
        {{"info", "a", "-x"}, "unknown option -x; see --help"},
        {{"uplaod", "a", "f.fw"}, "unknown command uplaod; did you mean upload? see --help"},
        {{"frobnicate"}, "unknown command frobnicate; see --help"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const Result r = cli(c.args);
        EXPECT_EQ(r.code, 2);
        EXPECT_TRUE(r.out.isEmpty());
        // Comparing the whole text, not a part of it, also catches a suggestion offered for
        // --bogus or frobnicate.
        EXPECT_EQ(r.err, QString("tolvek-upgrade-cli: ") + c.error + "\n");
    }
}

// The SHA-256 of the file at `path`, or of `bytes`, as inspect prints it.
QString sha256Of(const QString& path) {
    // A file that can't be opened gives an empty string instead of a hash, so the mismatch shows
    // in the caller's comparison. Opening without the Text flag hashes the bytes unchanged.
    QFile f(path);
    return f.open(QIODevice::ReadOnly)
               ? QString::fromLatin1(
                     QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex())
               : QString();
}
QString sha256Of(const std::vector<uint8_t>& bytes) {
    // The cast is needed because QByteArray takes char, and the length is narrowed to int, which
    // is ample for test images of a few thousand bytes. toHex writes lower case, which the pattern
    // that strips hashes in the inspect test relies on.
    return QString::fromLatin1(
        QCryptographicHash::hash(QByteArray(reinterpret_cast<const char*>(bytes.data()), int(bytes.size())),
                                 QCryptographicHash::Sha256)
            .toHex());
}

// Compares the complete output for a bundle of each form, so a line added to inspect, or a field
// added to an image line, fails here until the expected lists follow.
TEST_F(CliTest, InspectShowsBothBundleKindsWithoutKeyMaterial) {
    // This bundle has a comment but no bundle id, and the multibundle below has it the other way
    // round, so both show how an empty field is printed: the label and its trailing space stay.
    const QString singleFw = writeBundle(model202Bundle());
    const Result single = cli({"inspect", singleFw});
    EXPECT_EQ(single.code, 0) << single.err.toStdString();
    EXPECT_EQ(
        single.out,
        (QStringList{"kind: firmware", "sha256: " + sha256Of(singleFw), "signed by: nobody",
                     "comment: release 7", "bundle id: ", "system type 202/0:",
                     "  top.rbf  type=fpga media=0 format=rbf version=- encrypted=no file_number=0 sha256=" +
                         sha256Of(pattern(3000, 1)),
                     "  app.bin  type=mcu media=1 format=- version=- encrypted=no file_number=0 sha256=" +
                         sha256Of(pattern(5000, 2))}));
    // A missing signature is a remark on standard error and not a failure: the status above is
    // still 0.
    EXPECT_EQ(single.err, "tolvek-upgrade-cli: firmware.fw is not signed\n");

    BundleWriter multi(BundleWriter::Form::Multibundle);
    // The changelog bytes spell "fixed", a newline and "more", so the output has to split them
    // into two lines, each indented by two spaces.
    multi.setBundleId("b-42").setChangelog("changes.txt",
                                           {'f', 'i', 'x', 'e', 'd', '\n', 'm', 'o', 'r', 'e'});
    auto sealed = bundleImage("s.bin", "fpga", 0, pattern(512, 3));
    sealed.encrypted = true;
    sealed.fileNumber = 7;
    sealed.versionId = "2.1";
    // The key and the initialisation vector repeat one byte each, so a hex print of any two
    // neighbouring bytes would hold "abab" or "cdcd", which the end of the test searches for.
    sealed.fileKey = std::vector<uint8_t>(32, 0xAB);
    sealed.iv = std::vector<uint8_t>(16, 0xCD);
    multi.addImage(160, 0, sealed);
    multi.addImage(202, 1, bundleImage("a.bin", "mcu", 1, pattern(10, 4)));
    const QString multiFw = writeBundle(multi, "multi.fw");
    const Result r = cli({"inspect", multiFw});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(
        r.out,
        (QStringList{"kind: multibundle", "sha256: " + sha256Of(multiFw), "signed by: nobody",
                     "comment: ", "bundle id: b-42", "changelog:", "  fixed", "  more", "system type 160/0:",
                     "  s.bin  type=fpga media=0 format=- version=2.1 encrypted=yes file_number=7 sha256=" +
                         sha256Of(pattern(512, 3)),
                     "system type 202/1:",
                     "  a.bin  type=mcu media=1 format=- version=- encrypted=no file_number=0 sha256=" +
                         sha256Of(pattern(10, 4))}));
    // The hashes are the file's and the images' own; no key or initialisation vector is shown.
    QString all = r.out.join('\n') + r.err;
    // Hashes go first because their digits could contain "abab" or "cdcd" by chance. The pattern
    // takes both spellings, "sha256: " of the file and "sha256=" of an image.
    all.remove(QRegularExpression("sha256[:=] ?[0-9a-f]{64}"));
    EXPECT_FALSE(all.contains("abab", Qt::CaseInsensitive));
    EXPECT_FALSE(all.contains("cdcd", Qt::CaseInsensitive));
}

TEST_F(CliTest, UnreadableFirmwareFileIsAUsageErrorThatNamesTheFileAndWhy) {
    // A zip archive of one member that is not manifest.xml.
    const QString noManifest = path("r1.fw");
    {
        // minizip takes the file name as a char string, hence the local 8-bit form. The inner
        // block limits the handle to the writing of the archive.
        zipFile zip = zipOpen(noManifest.toLocal8Bit().constData(), APPEND_STATUS_CREATE);
        ASSERT_NE(zip, nullptr);
        ASSERT_EQ(
            zipOpenNewFileInZip(zip, "top.rbf", nullptr, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6),
            ZIP_OK);
        ASSERT_EQ(zipWriteInFileInZip(zip, "data", 4), ZIP_OK);
        zipCloseFileInZip(zip);
        // Closing writes the central directory. Without it the file would not be a complete
        // archive, and the case would no longer be about the absent manifest.
        zipClose(zip, nullptr);
    }
    // The program's own executable serves as a file that exists and can be read but is no zip
    // archive; the test's home serves as the folder.
    const struct {
        QString file;
        QString problem;
    } cases[] = {{path("missing.fw"), "no such file"},
                 {QString(TOLVEK_CLI_EXE), "not a zip archive"},
                 {noManifest, "it has no manifest.xml"},
                 {home.path(), "it is a folder"}};
    // A live device keeps the upload and fleet cases about the file. The remote case names a host
    // where this test starts no remote service, yet expects the same status 2, so the file has to
    // be judged before the connection.
    const Devsim device(env, {"--model", "202", "--tcp", "127.0.0.1:0"});
    for (const auto& c : cases) {
        const QString text =
            "tolvek-upgrade-cli: Unable to open firmware file " + c.file + ": " + c.problem + "\n";
        for (const QStringList& args :
             {QStringList{"inspect", c.file}, QStringList{"upload", device.address, c.file},
              QStringList{"remote", "127.0.0.1", c.file, "--commit"},
              QStringList{"fleet", c.file, device.address}}) {
            const Result r = cli(args);
            EXPECT_EQ(r.code, 2) << args.join(' ').toStdString();
            // The text is the same for all four commands, so a command that words the problem its
            // own way fails.
            EXPECT_EQ(r.err, text) << args.join(' ').toStdString();
        }
    }
}

// Runs info, upload and info again on one device, so the last listing shows what the upload
// stored. Port 0 lets the system choose a free port; the Devsim constructor waits until the
// simulator has announced its address.
TEST_F(CliTest, InfoAndUploadOverTcp) {
    Devsim device(env, {"--model", "202", "--tcp", "127.0.0.1:0"});
    const Result info = cli({"info", device.address});
    ASSERT_EQ(info.code, 0) << info.err.toStdString();
    // Only the first two lines are pinned by position; the file systems below are looked up
    // wherever they stand.
    EXPECT_EQ(info.out.mid(0, 2), (QStringList{"system type: 202/0", "secure bootloader: no"}));
    EXPECT_TRUE(info.out.contains("file system 0: SFS"));
    EXPECT_TRUE(info.out.contains("file system 1: CodeA"));
    EXPECT_TRUE(info.out.contains("file system 2: Onefile"));
    EXPECT_TRUE(std::any_of(info.out.begin(), info.out.end(),
                            [](const QString& l) { return l.startsWith("  invariants  type=2"); }));
    EXPECT_FALSE(info.out.join('\n').contains("Log started")); // the log stays in its file

    const QString log = path("upload.log");
    const Result up = cli({"upload", device.address, writeBundle(model202Bundle()), "--log", log, "--quiet"});
    EXPECT_EQ(up.code, 0) << up.err.toStdString();
    EXPECT_EQ(up.out, (QStringList{"Connection established", "Uploading files: 2", "File 1/2 uploaded",
                                   "File 2/2 uploaded", "Successfully done", "Uploading completed"}));
    QFile logFile(log);
    ASSERT_TRUE(logFile.open(QIODevice::ReadOnly));
    const QString logged = QString::fromUtf8(logFile.readAll());
    EXPECT_TRUE(logged.contains(" -> Log started\n"));
    EXPECT_TRUE(logged.contains(" -> Successfully done\n"));
    // The exit status has to be the log's last entry; trimming drops the newline after it.
    EXPECT_TRUE(logged.trimmed().endsWith("-> Exiting: 0"));

    const Result after = cli({"info", device.address});
    // The size is the 3000 bytes of the bundle's first image. The capacity is that size rounded up
    // to a multiple of 512: 6 x 512 = 3072.
    EXPECT_TRUE(after.out.contains("  top.rbf  type=1 size=3000 capacity=3072"))
        << after.out.join('\n').toStdString();
    EXPECT_TRUE(std::any_of(after.out.begin(), after.out.end(),
                            [](const QString& l) { return l.startsWith("  app.bin  type=0 size=5000"); }));
}

// The same upgrade logged at debug and at the default level, info: the info log is the debug log
// without its debug lines and hex dumps, in the same order, still framed by "Log started" and
// "Exiting: 0".
TEST_F(CliTest, TheDefaultLevelInfoKeepsTheMilestonesOnly) {
    Devsim device(env, {"--model", "202", "--tcp", "127.0.0.1:0"});
    const QString fw = writeBundle(model202Bundle());
    // Reduces a log to the parts that two runs can share: the message texts in order, and the
    // number of lines that are not messages. It uses EXPECT because gtest's ASSERT macros return
    // without a value and would not compile in a lambda that returns one.
    const auto messages = [](const QString& file) {
        QFile f(file);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << file.toStdString();
        QStringList lines;
        int dumpLines = 0;
        // Not const, because the check below takes the header off the list as it tests it. An
        // empty log stops at the first operand, so takeFirst is not called on an empty list.
        QStringList all = QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
        // The header says when the log started: another time each run.
        EXPECT_TRUE(!all.isEmpty() && all.takeFirst().startsWith("# tolvek-upgrade-cli "))
            << file.toStdString();
        for (const QString& line : all) {
            // A message has eight characters before its arrow: in "00001234 -> Log started" the
            // arrow is at 8 and the text begins at 12. A line with no arrow (-1), or with one
            // elsewhere, counts as part of a hex dump.
            const int arrow = line.indexOf(" -> ");
            const QString kept = "Settings copy kept in "; // a new file name each run
            if (arrow == 8)
                lines << (line.mid(arrow + 4).startsWith(kept) ? kept
                                                               : line.mid(arrow + 4)); // ticks differ too
            else
                ++dumpLines;
        }
        return std::make_pair(lines, dumpLines);
    };
    const Result debug =
        cli({"upload", device.address, fw, "--log", path("debug.log"), "--quiet", "--log-level", "debug"});
    ASSERT_EQ(debug.code, 0) << debug.err.toStdString();
    const Result info = cli({"upload", device.address, fw, "--log", path("info.log")});
    ASSERT_EQ(info.code, 0) << info.err.toStdString();
    // The debug run had --quiet and this one did not, so neither that option nor the log level may
    // change standard output.
    EXPECT_EQ(info.out, debug.out);
    // Upper case on purpose: level names are accepted in either case.
    const Result named =
        cli({"upload", device.address, fw, "--log", path("named.log"), "--log-level", "INFO"});
    ASSERT_EQ(named.code, 0) << named.err.toStdString();

    const auto [all, allDumps] = messages(path("debug.log"));
    const auto [kept, keptDumps] = messages(path("info.log"));
    EXPECT_EQ(messages(path("named.log")).first, kept) << "the default is --log-level info";
    EXPECT_GT(allDumps, 0);
    EXPECT_EQ(keptDumps, 0);
    ASSERT_FALSE(kept.isEmpty());
    EXPECT_EQ(kept.first(), "Log started");
    EXPECT_EQ(kept.last(), "Exiting: 0");
    // These have to survive at the info level. The system type is logged in hexadecimal: 0xca is
    // 12 x 16 + 10 = 202.
    for (const char* line :
         {"Successfully done", "System type: 000000ca/00000000", "SFS opened successfully"})
        EXPECT_TRUE(kept.contains(line)) << line;
    // Looked for in the debug log first; otherwise a reworded message would pass as absent from
    // the info log while proving nothing.
    for (const char* line : {"Task started", "Negotiate speed", "Initializing l2bl"}) {
        EXPECT_TRUE(all.contains(line)) << line;
        EXPECT_FALSE(kept.contains(line)) << line;
    }
    // Nothing new and nothing reordered: the kept lines are a subsequence of the debug log's.
    int at = 0;
    // The position only moves forward. For kept a, c against all a, b, c it matches a at 0, skips
    // b, matches c at 2 and ends at 3. Stepping past each match means that a line kept twice has
    // to occur twice in the debug log.
    for (const QString& line : kept) {
        while (at < all.size() && all[at] != line)
            ++at;
        ASSERT_LT(at, all.size()) << "not in the debug log in this order: " << line.toStdString();
        ++at;
    }

    const Result bad = cli({"upload", device.address, fw, "--log-level", "verbose"});
    EXPECT_EQ(bad.code, 2);
    EXPECT_TRUE(bad.err.contains("--log-level takes debug, info, warning or error")) << bad.err.toStdString();
    EXPECT_TRUE(bad.err.contains("see --help"));
}

// The same upload over a serial address. The simulator and the front end have to share the
// fixture's environment, or "list" would look for the COM link in another home.
TEST_F(CliTest, UploadOverPseudoTerminalComPort) {
    Devsim device(env, {"--model", "202", "--com", "41"});
    EXPECT_EQ(device.address, "uart://COM41");
    EXPECT_TRUE(cli({"list"}).out.contains("uart://COM41"));
    const Result up = cli({"upload", "uart://COM41", writeBundle(model202Bundle())});
    EXPECT_EQ(up.code, 0) << up.err.toStdString();
    EXPECT_TRUE(up.out.contains("Successfully done"));
}

// Tells three failures apart by exit status: 1 for a device that was reached and refused the file,
// 3 for one that can't be reached, 2 for an address that can't be parsed.
TEST_F(CliTest, RefusedUpgradeAndUnreachableDevice) {
    Devsim device(env, {"--model", "202", "--tcp", "127.0.0.1:0"});
    // "Uploading completed" is said only of an upgrade the device confirmed, as the window's box.
    const Result wrong = cli({"upload", device.address, writeBundle(model202Bundle(203))});
    EXPECT_EQ(wrong.code, 1);
    // Which types the file is for, and which the unit is.
    const QString why = "Invalid system type: the file is for 203/0, this unit is 202/0";
    // The exact list also proves that no "Uploading files" line was printed, so the refusal comes
    // before the transfer is announced.
    EXPECT_EQ(wrong.out, (QStringList{"Connection established", why}));
    EXPECT_TRUE(wrong.err.contains(why));

    // Stopping the simulator leaves its address string in place, so the next upload goes to an
    // address that was valid a moment ago.
    device.stop();
    for (const QString& address : {device.address, QString("uart://COM200")}) {
        // The file is the one the refused upload wrote. It has to exist, since a missing file ends
        // with status 2 before any connection. That it is for type 203 does not matter, as no
        // device answers to compare types.
        const Result gone = cli({"upload", address, path("firmware.fw")});
        EXPECT_EQ(gone.code, 3) << address.toStdString();
        EXPECT_TRUE(gone.out.isEmpty());
        EXPECT_FALSE(gone.err.isEmpty());
    }
    // An address that is not one is the operator's input error, named with the forms an address takes.
    for (const QString& address : {QString("tcp"), QString("garbage")}) {
        const Result bad = cli({"info", address});
        EXPECT_EQ(bad.code, 2);
        EXPECT_TRUE(bad.err.contains("Invalid address \"" + address + "\": addresses look like uart://COM3"))
            << bad.err.toStdString();
    }
}

// Each answer gets a new device, so the rollback does not start from a unit that was already
// committed.
TEST_F(CliTest, RemoteCommitAndRollback) {
    for (const char* answer : {"--commit", "--rollback"}) {
        SCOPED_TRACE(answer);
        Devsim device(env, {"--model", "202", "--rpu", "127.0.0.1:0", "--reboot-seconds", "1"});
        const QString hostPort = device.address.mid(QString("tlmx://").size());
        BundleWriter w(BundleWriter::Form::Multibundle);
        auto fpga = bundleImage("top.rbf", "fpga", 1, pattern(2000, 5));
        fpga.format = "rbf";
        w.addImage(202, 0, fpga);
        // The shortened timing allows about 60 x 100 ms = 6 s of tries, well over the one second
        // the simulated reboot takes.
        const Result r =
            cli({"remote", hostPort, writeBundle(w), answer, "--test-reconnect-timing", kRemoteTiming});
        EXPECT_EQ(r.code, 0) << r.err.toStdString() << r.out.join('\n').toStdString();
        EXPECT_TRUE(r.out.contains("Images uploaded, rebooting device."));
        EXPECT_TRUE(r.out.contains("Successfully reconnected"));
        EXPECT_EQ(r.out.back(), QString(answer) == "--commit" ? "New firmware committed"
                                                              : "Rolled back to the previous firmware");
    }
}

TEST_F(CliTest, CtrlCStopsAnUploadWithStatus130) {
    // A device paced like a slow UART keeps the upload busy long enough to interrupt it.
    Devsim device(env, {"--model", "202", "--tcp", "127.0.0.1:0", "--pace", "20000"});
    // Started by hand because cli() returns only when the program has ended, and this one has to
    // be signalled while it runs. It therefore needs the fixture's environment and folder set
    // explicitly.
    QProcess p;
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(home.path());
    BundleWriter big;
    // 600 x 1024 = 614400 bytes over 1200 answers is 512 bytes for each. A smaller image or a
    // faster pace shortens the time in which the signal can land.
    big.addImage(202, 0, bundleImage("big.rbf", "fpga", 0, pattern(600 * 1024, 9))); // 1200 paced answers
    p.start(TOLVEK_CLI_EXE, {"upload", device.address, writeBundle(big), "--json"});
    CliEvents events(p);
    // The signal has to wait for the writing phase: the message about a partly written unit and
    // the "changed" value checked below both presuppose that writing has begun.
    ASSERT_TRUE(events.waitForPhase(UpgradePhase::Writing)) << events.output().toStdString();
    ::kill(static_cast<pid_t>(p.processId()), SIGINT);
    ASSERT_TRUE(p.waitForFinished(30000));
    // A process that dies of a signal is reported as CrashExit, so this proves that the program
    // handled SIGINT and ended by itself. Its status follows the shell convention, 128 + 2.
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 130);
    // Collects what was printed between the phase event and the exit; the closing event is in that
    // part.
    events.readAvailable();
    const QString out = events.output();
    EXPECT_FALSE(out.contains("Successfully done"));
    // The last word says what the unit now holds, and the end that it was written to.
    EXPECT_EQ(
        QString::fromUtf8(p.readAllStandardError()),
        "tolvek-upgrade-cli: firmware.fw is not signed\n"
        "tolvek-upgrade-cli: interrupted: stopped while writing image 1 of 1: the unit is partly written; "
        "run the upload again\n");
    // Skipping empty parts keeps the final newline from becoming an empty last line, which would
    // then be parsed in place of the end event.
    const QStringList lines = out.split('\n', Qt::SkipEmptyParts);
    ASSERT_FALSE(lines.isEmpty());
    const QJsonObject end = QJsonDocument::fromJson(lines.back().toUtf8()).object();
    EXPECT_EQ(end["outcome"].toString(), "stopped");
    EXPECT_EQ(end["changed"], QJsonValue(true));
    // No --log was given, so the log is the one in the state folder under the test's home.
    QFile log(lastRunLog());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QString logged = QString::fromUtf8(log.readAll());
    EXPECT_TRUE(logged.contains(" -> Interrupted by the operator\n"));
    EXPECT_TRUE(logged.trimmed().endsWith("-> Exiting: 130"));
}

// The steps build on each other: the unit that info reports is compared with the one at the end of
// the upload, and the device is stopped last, for the unreachable case.
TEST_F(CliTest, JsonOutputOfEveryCommand) {
    Devsim device(env, {"--model", "202", "--tcp", "127.0.0.1:0"});
    const QString fw = writeBundle(model202Bundle());

    const Result list = cli({"list", "--json"});
    ASSERT_EQ(list.code, 0);
    ASSERT_EQ(list.out.size(), 1);
    // Only what opens: the window's placeholder for a typed TCP address is no address.
    const QJsonObject listed = payload(jsonLines(list.out)[0]);
    EXPECT_EQ(listed["document"].toString(), "list");
    // Called without an address, payload has also checked that the document carries no "address"
    // field, as no single unit is meant.
    EXPECT_FALSE(listed["addresses"].toArray().contains("tcp"));

    const Result inspect = cli({"inspect", fw, "--json"});
    ASSERT_EQ(inspect.out.size(), 1);
    const QJsonObject bundle = payload(jsonLines(inspect.out)[0]);
    EXPECT_EQ(bundle["document"].toString(), "inspect");
    EXPECT_EQ(bundle["kind"].toString(), "firmware");
    const QJsonObject type = bundle["system_types"].toArray()[0].toObject();
    EXPECT_EQ(type["system_type"].toString(), "202/0");
    EXPECT_EQ(type["files"].toArray()[0].toObject()["name"].toString(), "top.rbf");

    const Result info = cli({"info", device.address, "--json"});
    ASSERT_EQ(info.out.size(), 1) << info.out.join('\n').toStdString();
    const QJsonObject identity = payload(jsonLines(info.out)[0], device.address);
    EXPECT_EQ(identity["document"].toString(), "info");
    EXPECT_EQ(identity["system_type"].toString(), "202/0");
    EXPECT_EQ(identity["file_systems"].toArray().size(), 3);
    EXPECT_EQ(identity["file_systems"].toArray()[0].toObject()["kind"].toString(), "SFS");
    // Who the unit is, as its settings name it, and what each medium holds.
    const QJsonObject unit = identity["unit"].toObject();
    EXPECT_EQ(unit["system_type"].toString(), "202/0");
    // A MAC address in its usual form is 17 characters: six pairs of digits and five separators, 6
    // x 2 + 5.
    EXPECT_EQ(unit["mac"].toString().size(), 17) << QJsonDocument(unit).toJson().toStdString();
    EXPECT_EQ(unit["media"].toArray().size(), 3);

    const Result up = cli({"upload", device.address, fw, "--json"});
    EXPECT_EQ(up.code, 0) << up.err.toStdString();
    QList<QJsonObject> events = jsonLines(up.out);
    ASSERT_FALSE(events.isEmpty());
    // Each event is replaced by what is left after payload has checked and removed schema, time
    // and address. Without this the exact object comparisons below could not hold, since the time
    // differs in every run.
    for (QJsonObject& e : events)
        e = payload(e, device.address);
    QStringList messages;
    // Stays -1 if no progress event arrives. Later events overwrite earlier ones, so the check
    // below is on the last percentage.
    int lastPercent = -1;
    for (const QJsonObject& e : events) {
        if (e["event"] == "message")
            messages << e["text"].toString();
        else if (e["event"] == "progress")
            lastPercent = e["current"].toInt();
    }
    EXPECT_EQ(messages, (QStringList{"Connection established", "Uploading files: 2", "File 1/2 uploaded",
                                     "File 2/2 uploaded", "Successfully done", "Uploading completed"}));
    EXPECT_EQ(lastPercent, 100);
    EXPECT_EQ(phasesOf(events),
              (QStringList{"connected", "preparing", "writing 1/2", "writing 2/2", "settings"}));
    const QList<QJsonObject> bytes = eventsOf(events, "bytes");
    ASSERT_FALSE(bytes.isEmpty());
    // The total covers both images, 3000 + 5000 = 8000, and the count starts at 0 before the first
    // write instead of restarting for each image.
    EXPECT_EQ(bytes.front(), (QJsonObject{{"event", "bytes"}, {"done", 0}, {"total", 8000}}));
    EXPECT_EQ(bytes.back(), (QJsonObject{{"event", "bytes"}, {"done", 8000}, {"total", 8000}}));
    // The end names the unit as it was left.
    QJsonObject end = events.back();
    // Taking the unit out leaves an object of fixed values that can be compared whole, so an
    // unexpected extra field in the end event fails. The MAC has to be the one info gave before
    // the upload.
    const QJsonObject endUnit = end.take("unit").toObject();
    EXPECT_EQ(endUnit["system_type"].toString(), "202/0");
    EXPECT_EQ(endUnit["mac"], unit["mac"]);
    EXPECT_EQ(
        end,
        (QJsonObject{{"event", "end"}, {"outcome", "done"}, {"exit", 0}, {"changed", true}, {"retries", 0}}));

    // Written under another name because the default would overwrite firmware.fw, which the last
    // upload of this test still uses.
    const Result wrong =
        cli({"upload", device.address, writeBundle(model202Bundle(203), "other.fw"), "--json"});
    EXPECT_EQ(wrong.code, 1);
    const QList<QJsonObject> failedEvents = jsonLines(wrong.out);
    const QJsonObject failed = failedEvents.back();
    EXPECT_EQ(failed["outcome"].toString(), "failed");
    EXPECT_EQ(failed["exit"].toInt(), 1);
    EXPECT_TRUE(failed["reason"].toString().contains("Invalid system type"));
    // No writing phase: the wrong type is found while preparing, before an image is begun.
    EXPECT_EQ(phasesOf(failedEvents), (QStringList{"connected", "preparing"}));
    for (const QJsonObject& e : failedEvents)
        EXPECT_NE(e["text"].toString(), "Uploading completed");

    device.stop();
    const Result gone = cli({"upload", device.address, fw, "--json"});
    EXPECT_EQ(gone.code, 3);
    // Even when no connection was made, the last line is an event with the outcome and the same
    // number as the exit status, so a script needs no special case.
    const QJsonObject unreachable = jsonLines(gone.out).back();
    EXPECT_EQ(unreachable["outcome"].toString(), "failed");
    EXPECT_EQ(unreachable["exit"].toInt(), 3);
}

TEST_F(CliTest, JsonOutputOfARemoteUpgrade) {
    for (const char* answer : {"--commit", "--rollback"}) {
        SCOPED_TRACE(answer);
        Devsim device(env, {"--model", "202", "--rpu", "127.0.0.1:0", "--reboot-seconds", "1"});
        BundleWriter w(BundleWriter::Form::Multibundle);
        auto fpga = bundleImage("top.rbf", "fpga", 1, pattern(2000, 5));
        fpga.format = "rbf";
        w.addImage(202, 0, fpga);
        const Result r = cli({"remote", device.address.mid(QString("tlmx://").size()), writeBundle(w), answer,
                              "--json", "--test-reconnect-timing", kRemoteTiming});
        EXPECT_EQ(r.code, 0) << r.err.toStdString();
        QList<QJsonObject> events = jsonLines(r.out);
        ASSERT_FALSE(events.isEmpty());
        for (QJsonObject& e : events)
            e = payload(e, device.address.mid(QString("tlmx://").size()));
        const bool commit = QString(answer) == "--commit";
        EXPECT_EQ(events.back()["outcome"].toString(), commit ? "committed" : "rolled_back");
        // Both answers share the path up to the commit question, which is asked only after the
        // first reboot and reconnection. A commit then adds one phase; a rollback restarts the
        // unit and so adds a second "rebooting" and "reconnecting".
        QStringList phases{"connected", "preparing",    "writing 1/1",    "settings",
                           "rebooting", "reconnecting", "commit_question"};
        phases << (commit ? QStringList{"committing"}
                          : QStringList{"rolling_back", "rebooting", "reconnecting"});
        EXPECT_EQ(phasesOf(events), phases);
        const QList<QJsonObject> bytes = eventsOf(events, "bytes");
        ASSERT_FALSE(bytes.isEmpty());
        // The single image has 2000 bytes, and the last count has to reach the total for either
        // answer: a rollback does not set it back.
        EXPECT_EQ(bytes.back(), (QJsonObject{{"event", "bytes"}, {"done", 2000}, {"total", 2000}}));
    }
}
