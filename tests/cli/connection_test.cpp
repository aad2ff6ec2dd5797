// Connecting from the command line: addresses checked with the text that names their forms, the
// reason a connection failed after "Unable to connect", and the I/O traces kept in the log file.
#include "tests/cli/clifixture.h"
#include "tests/common/ports.h"

#include <QDir>
#include <QRegularExpression>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

using namespace clitest;

using testsupport::closedPort;

namespace {

QString fileText(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

const QString kForms = "addresses look like uart://COM3 (COM1 to COM255), tlmx://HOST:PORT, ftdi://SERIAL or "
                       "usb://VENDOR:PRODUCT:N (hexadecimal ids, N counting from 0)";

} // namespace

TEST_F(CliTest, AddressesThatAreNoneOfTheFormsAreUsageErrorsNamingThem) {
    const QString fw = writeBundle(model202Bundle());
    const struct {
        QStringList args;
        QString error;
    } cases[] = {
        {{"info", "usb://zz:yy:1"}, "Invalid address \"usb://zz:yy:1\": " + kForms},
        {{"info", ""}, "Invalid address \"\": " + kForms},
        {{"upload", "uart://COM0", fw}, "Invalid address \"uart://COM0\": " + kForms},
        {{"upload", "tlmx://10.0.0.5", fw, "--json"}, "Invalid address \"tlmx://10.0.0.5\": " + kForms},
        {{"remote", "10.0.0.5:port", fw, "--commit"},
         "Invalid remote address \"10.0.0.5:port\": a remote address is HOST or HOST:PORT (a host name or "
         "IPv4 address, and a port from 1 to 65535; 5513 when none is given)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const Result r = cli(c.args);
        EXPECT_EQ(r.code, 2);
        // The file is taken first, with the notice that it is not signed.
        const QString notice = c.args.contains(fw) ? "tolvek-upgrade-cli: firmware.fw is not signed\n" : "";
        EXPECT_EQ(r.err, notice + "tolvek-upgrade-cli: " + c.error + "\n");
        if (c.args.contains("--json")) {
            ASSERT_EQ(r.out.size(), 1);
            const QJsonObject end = parseJsonLines(r.out).back();
            EXPECT_EQ(end["reason"].toString(), c.error);
            EXPECT_EQ(end["exit"].toInt(), 2);
        } else {
            EXPECT_TRUE(r.out.isEmpty());
        }
    }
}

TEST_F(CliTest, AFailedConnectionSaysWhyAfterUnableToConnect) {
    const QString fw = writeBundle(model202Bundle());
    const QString closed = QString("127.0.0.1:%1").arg(closedPort());
    // A COM port whose link leads nowhere, as one left behind by an adapter that was pulled out.
    QDir().mkpath(comDir());
    std::filesystem::create_symlink("/nonexistent/ttyUSB9", (comDir() + "/COM41").toStdString());
    const struct {
        QStringList args;
        QString error;
    } cases[] = {
        {{"upload", "tlmx://" + closed, fw}, "Unable to connect: connection refused by " + closed},
        {{"info", "uart://COM41"},
         "Unable to connect: no such port COM41: its link " + comDir() +
             "/COM41 points to /nonexistent/ttyUSB9, which does not exist"},
        {{"remote", closed, fw, "--rollback"},
         "Unable to to connect device: connection refused by " + closed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const Result r = cli(c.args);
        EXPECT_EQ(r.code, 3);
        const QString notice = c.args.contains(fw) ? "tolvek-upgrade-cli: firmware.fw is not signed\n" : "";
        EXPECT_EQ(r.err, notice + "tolvek-upgrade-cli: " + c.error + "\n");
        EXPECT_TRUE(fileText(lastRunLog()).contains(" -> " + c.error + "\n"));
    }
    const Result json = cli({"upload", "tlmx://" + closed, fw, "--json"});
    EXPECT_EQ(parseJsonLines(json.out).back()["reason"].toString(),
              "Unable to connect: connection refused by " + closed);
}

TEST_F(CliTest, TheIoTracesGoToTheLogFileNotToStandardOutput) {
    // A failed connection traces the transport's own words, in the log, in their place: after the
    // line that opened the connection, before the failure.
    const QString address = QString("tlmx://127.0.0.1:%1").arg(closedPort());
    const Result refused = cli({"info", address, "--log-level", "debug"});
    EXPECT_EQ(refused.code, 3);
    EXPECT_TRUE(refused.out.isEmpty());
    EXPECT_FALSE(refused.err.contains("Can't connect"));
    const QStringList refusedLog = fileText(lastRunLog()).split('\n');
    const int traced = refusedLog.indexOf("Can't connect");
    ASSERT_GE(traced, 1) << refusedLog.join('\n').toStdString();
    ASSERT_LT(traced + 1, refusedLog.size());
    EXPECT_TRUE(refusedLog[traced - 1].endsWith(" -> Creating IO line: " + address))
        << refusedLog[traced - 1].toStdString();
    EXPECT_TRUE(refusedLog[traced + 1].contains(" -> Unable to connect: connection refused by "))
        << refusedLog[traced + 1].toStdString();

    // A whole upgrade: every line of the log that is not a message is a line of a dump of the bytes
    // the packet layer read, and standard output holds only the operator messages.
    Devsim device(env, {"--model", "202", "--tcp", "127.0.0.1:0"});
    const Result up =
        cli({"upload", device.address, writeBundle(model202Bundle()), "--quiet", "--log-level", "debug"});
    ASSERT_EQ(up.code, 0) << up.err.toStdString();
    EXPECT_EQ(up.out, (QStringList{"Connection established", "Uploading files: 2", "File 1/2 uploaded",
                                   "File 2/2 uploaded", "Successfully done", "Uploading completed"}));
    static const QRegularExpression message("^[0-9a-f]{8} -> ");
    static const QRegularExpression dumpLine("^([0-9a-f]{8}: ([0-9a-f]{2} ){1,16})?$");
    int dumps = 0;
    QStringList upLog = fileText(lastRunLog()).split('\n');
    EXPECT_TRUE(upLog.takeFirst().startsWith("# tolvek-upgrade-cli ")) << "the header comes first";
    for (const QString& line : upLog) {
        if (message.match(line).hasMatch())
            continue;
        EXPECT_TRUE(dumpLine.match(line).hasMatch()) << line.toStdString();
        dumps += line.startsWith("00000000: 55 ");
    }
    EXPECT_GT(dumps, 10) << "each answer's bytes are dumped, starting with the frame's start mark";
}

TEST_F(CliTest, TheTestReceiveLimitIsAHiddenOptionWithItsRange) {
    const Result help = cli({"--help"});
    EXPECT_FALSE(help.out.join('\n').contains("receive-limit"));
    const Result bad = cli({"info", "tlmx://127.0.0.1:1", "--test-receive-limit-ms", "0"});
    EXPECT_EQ(bad.code, 2);
    EXPECT_TRUE(
        bad.err.startsWith("tolvek-upgrade-cli: --test-receive-limit-ms takes a number from 1 to 50000; see --help\n"))
        << bad.err.toStdString();

    // A device that never answers is given up after the limit given, as the 50 s would be: without
    // retries after one wait, with them after each try has waited (at most the limit); either way the
    // operator is told why.
    Devsim silent(env, {"--model", "202", "--tcp", "127.0.0.1:0", "--fault", "delay:1+=never"});
    const Result once = cli({"info", silent.address, "--test-receive-limit-ms", "300", "--retries", "0"});
    EXPECT_EQ(once.code, 3);
    EXPECT_EQ(once.err,
              "tolvek-upgrade-cli: Unable to connect device: no answer from the device within 300 ms\n");
    const Result retried = cli({"info", silent.address, "--test-receive-limit-ms", "300"});
    EXPECT_EQ(retried.code, 3);
    EXPECT_EQ(retried.err,
              "tolvek-upgrade-cli: Unable to connect device: no answer to the features request (4 "
              "tries; the last: no answer within 300 ms)\n");
    silent.kill();
}

TEST_F(CliTest, RetriesAndMaxSpeedAreCheckedAndGoWithABootloadersCommandsOnly) {
    for (const QStringList& args :
         {QStringList{"info", "tlmx://127.0.0.1:1", "--retries", "-1"},
          {"info", "tlmx://127.0.0.1:1", "--retries", "x"},
          QStringList{"info", "tlmx://127.0.0.1:1", "--max-speed", "0"},
          QStringList{"remote", "127.0.0.1", "f.fw", "--commit", "--retries", "2"}}) {
        const Result r = cli(args);
        EXPECT_EQ(r.code, 2) << args.join(' ').toStdString();
        EXPECT_TRUE(r.err.contains("--retries") || r.err.contains("--max-speed")) << r.err.toStdString();
    }
    // The cap reaches the negotiation: the device is asked for the last rate within it.
    Devsim device(env, {"--model", "202", "--tcp", "127.0.0.1:0"});
    const Result capped = cli({"info", device.address, "--max-speed", "100000", "--log", path("capped.log"),
                               "--log-level", "debug"});
    EXPECT_EQ(capped.code, 0) << capped.err.toStdString();
    EXPECT_TRUE(fileText(path("capped.log")).contains("Switching to speed: 57600"));
}

// A fleet's address file may cap one unit's line (a cable that cannot take the rate); the others keep
// the fleet's own, and a line that says anything else is refused before a unit starts.
TEST_F(CliTest, AnAddressFileCapsTheSpeedOfTheUnitsItNames) {
    Devsim capped(env, {"--model", "202", "--tcp", "127.0.0.1:0"});
    Devsim free(env, {"--model", "202", "--tcp", "127.0.0.1:0"});
    const QString fw = writeBundle(model202Bundle());
    const QString addresses = path("units.txt");
    {
        QFile file(addresses);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write((capped.address + "  max-speed=100000   # the long cable\n" + free.address + "\n").toUtf8());
    }
    const Result r = cli({"fleet", fw, "--addresses", addresses, "--log-dir", path("logs"), "--log-level", "debug"});
    EXPECT_EQ(r.code, 0) << r.err.toStdString() << r.out.join('\n').toStdString();
    const auto logOf = [&](const QString& address) {
        QString name = address;
        for (QChar& c : name)
            if (!c.isLetterOrNumber() && c != '.' && c != '-' && c != '_')
                c = '_';
        return fileText(path("logs/" + name + ".log"));
    };
    EXPECT_TRUE(logOf(capped.address).contains("Switching to speed: 57600")) << logOf(capped.address).toStdString();
    EXPECT_FALSE(logOf(free.address).contains("Switching to speed: 57600")) << logOf(free.address).toStdString();
    EXPECT_TRUE(logOf(free.address).contains("Switching to speed: ")) << logOf(free.address).toStdString();

    for (const QByteArray& bad : {QByteArray(" max-speed=fast"), QByteArray(" max-speed=10"), QByteArray(" verify")}) {
        QFile file(addresses);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(capped.address.toUtf8() + bad + "\n");
        file.close();
        const Result refused = cli({"fleet", fw, "--addresses", addresses, "--log-dir", path("logs")});
        EXPECT_EQ(refused.code, 2) << bad.constData();
        EXPECT_TRUE(refused.err.contains("line 1 of the address file")) << refused.err.toStdString();
    }
}
