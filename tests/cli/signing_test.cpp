// Signed firmware files through the executable, against a simulated model 202 unit served from this
// process over TCP: every kind of tampering with a file or its signature, and every certificate the
// station must not trust, is refused with exit 2 before the unit's line is opened (the simulator
// counts no request at all); a good signature is taken and its signer named in the run's events;
// keys are rotated through the trust folder; and the policy of the station file and the command line
// decides about unsigned files. Certificates, keys and revocation lists are made by the test.
#include "tests/cli/clifixture.h"

#include "devsim/bootloadersim.h"
#include "devsim/simpresets.h"
#include "devsim/simserver.h"
#include "tests/common/testpki.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <functional>

using namespace clitest;
using testsupport::TestCertificate;
using testsupport::TestIdentity;
using testsupport::TestPki;

namespace {

// A model 202 simulator behind a server of its own. Port 0 lets the system pick a free port, and
// what listenTcp returns completes the address, so several units can run side by side. The
// simulator is shared with the server, which lets a test read its tally and its files directly,
// without a request that would itself be counted.
struct Unit {
    Unit() : sim(devsim::BootloaderSim::preset(202, devsim::PresetOptions())) {
        server = std::make_unique<devsim::SimServer>(sim, devsim::FaultPlan());
        address = QString("tlmx://127.0.0.1:%1").arg(server->listenTcp("127.0.0.1", 0));
    }
    // Compare it with 0 on a unit that no command has used yet; on one already used, take the
    // value before and after the command under test.
    uint64_t requests() const { return sim->tally().total; }
    std::shared_ptr<devsim::BootloaderSim> sim;
    std::unique_ptr<devsim::SimServer> server;
    QString address;
};

// A file that cannot be opened reads as empty, the same as a file without bytes, so a test that
// cares about the difference has to check that the file exists.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Replaces the whole file. The function returns void because the ASSERT macros need that, and a
// failed one leaves only this helper: the calling test goes on, with the failure recorded.
void writeAll(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(f.write(bytes), bytes.size());
}

// XOR with 1 is certain to change the byte and keeps the file's length, so what is tested is
// changed contents and not a changed size. A second flip at the same offset would restore the
// file.
void flipByte(const QString& path, qint64 at) {
    QByteArray bytes = readAll(path);
    ASSERT_GE(at, 0);
    ASSERT_LT(at, bytes.size());
    bytes[static_cast<int>(at)] = static_cast<char>(bytes[static_cast<int>(at)] ^ 0x01);
    writeAll(path, bytes);
}

// Every test starts from the same station: one authority in the trust folder, one good signer
// issued by it, no revocation list and no policy about unsigned files. Keys and certificates are
// made in "pki", apart from "trust", so a certificate counts as trusted only once a test writes it
// there.
struct SigningTest : CliTest {
    void SetUp() override {
        CliTest::SetUp();
        ASSERT_TRUE(QDir(home.path()).mkpath("pki"));
        ASSERT_TRUE(QDir(home.path()).mkpath("trust"));
        pki = std::make_unique<TestPki>(path("pki").toStdString());
        // The values are the name, the first and last day of validity counted from today, whether
        // it is an authority, whether it may sign code, and the issuer, null for one that issues
        // itself. So the release signer below is valid from yesterday for 365 days and is issued
        // by this authority.
        ca = pki->make({"Krenmar Test Release CA", -10, 3650, true, false, nullptr});
        release = pki->make({"Release 2027", -1, 365, false, true, &ca});
        // Only the authority is put in the folder. The release signer is accepted through its
        // issuer, which is what lets other signers of the same authority be taken without a file
        // of their own.
        TestPki::writeCertificate(ca, path("trust/release-ca.pem").toStdString());
        writeStation("");
    }

    // The station file: the test's trust folder and `more` lines.
    void writeStation(const QString& more) {
        // The file is written anew, so lines of an earlier call are gone: writeStation("") takes a
        // policy back. Lines in `more` bring their own line ends.
        writeAll(station(), ("trust=" + path("trust") + "\n" + more).toUtf8());
    }
    QString station() const { return path("station.conf"); }

    // A good firmware file, signed by `signer` (or not at all).
    QString signedBundle(const TestIdentity* signer, const QString& name = "firmware.fw") {
        // The signature goes beside the file as its name plus ".sig". With a null signer none is
        // written, but one left from an earlier file of that name is not removed either; a caller
        // that reuses a name has to delete it first.
        const QString fw = writeBundle(model202Bundle(), name);
        if (signer)
            TestPki::sign(fw.toStdString(), *signer, (fw + ".sig").toStdString());
        return fw;
    }

    Result upload(const Unit& unit, const QString& fw, const QStringList& more = {}) {
        return cli(QStringList{"upload", unit.address, fw, "--station-config", station(), "--log",
                               path("upload.log")} +
                   more);
    }
    Result inspect(const QString& fw, const QStringList& more = {}) {
        return cli(QStringList{"inspect", fw, "--station-config", station(), "--log", path("inspect.log")} +
                   more);
    }

    // Held by pointer because its folder exists only once SetUp has made it.
    std::unique_ptr<TestPki> pki;
    // Passed by address as the issuer of other identities, so it lives in the fixture, where it
    // outlasts every identity a test makes from it.
    TestIdentity ca;
    TestIdentity release;
};

// The offset of the central directory's first entry.
qint64 centralDirectory(const QByteArray& zip) {
    // The entry's four-byte marker is given with its length and searched from the start of the
    // file. In the zip format the entry's time stamp lies 12 bytes after the marker, so a flip at
    // that offset leaves an archive that still reads.
    return zip.indexOf(QByteArray("PK\x01\x02", 4));
}

} // namespace

TEST_F(SigningTest, TamperedFilesAndUntrustedSignersAreRefusedBeforeTheLineIsOpened) {
    // This authority is not written to the trust folder, so a signer it issues has a proper chain
    // that ends outside the station's trust. The signers below have one defect each, so the
    // refusal can be tied to that defect.
    const TestIdentity other = pki->make({"Other Vendor CA", -10, 3650, true, false, nullptr});
    const TestIdentity expired = pki->make({"Expired Signer", -400, -2, false, true, &ca});
    const TestIdentity future = pki->make({"Future Signer", 10, 400, false, true, &ca});
    const TestIdentity revoked = pki->make({"Revoked Signer", -1, 365, false, true, &ca});
    const TestIdentity unknown = pki->make({"Unknown Signer", -1, 365, false, true, &other});
    const TestIdentity selfMade = pki->make({"Self Made", -1, 365, false, true, nullptr});
    const TestIdentity noCodeSigning = pki->make({"Web Server", -1, 365, false, false, &ca});
    // The list stays in the folder for all the cases and names one signer only. The tampered
    // files, signed by the release signer, therefore still reach the check of their contents
    // instead of being refused as revoked.
    TestPki::writeCrl(ca, {&revoked}, path("trust/release-ca.crl").toStdString());

    // The refusal names the signer although the contents do not match, so it also shows that the
    // signature itself was read.
    const QString contents = "its contents do not match the signature by Release 2027";
    struct Case {
        const char* name;
        // Makes firmware.fw and its signature in the home; the file's path.
        std::function<QString()> make;
        QString refusal; // after "firmware.fw is refused: "
    };
    const auto signedThen = [this](std::function<void(const QString&)> change) {
        // `change` is captured by value: the parameter of signedThen is gone by the time the loop
        // runs the returned function. The file is signed first and changed afterwards, which
        // leaves a genuine signature that no longer fits.
        return [this, change] {
            const QString fw = signedBundle(&release);
            change(fw);
            return fw;
        };
    };
    const std::vector<Case> cases{
        {"a byte of the first local header flipped (its time stamp: the zip still reads)",
         signedThen([](const QString& fw) { flipByte(fw, 10); }), contents},
        {"a byte of a member's data flipped",
         signedThen([](const QString& fw) { flipByte(fw, readAll(fw).size() / 3); }), contents},
        {"a byte of the central directory flipped",
         signedThen([](const QString& fw) { flipByte(fw, centralDirectory(readAll(fw)) + 12); }), contents},
        {"the last byte flipped", signedThen([](const QString& fw) { flipByte(fw, readAll(fw).size() - 1); }),
         contents},
        {"a byte appended", signedThen([](const QString& fw) { writeAll(fw, readAll(fw) + '\0'); }),
         contents},
        {"a member added",
         [this] {
             // The bundle is written again over the signed one while the signature file stays. The
             // result is a well-formed archive, so nothing but the signature can give the change
             // away.
             const QString fw = signedBundle(&release);
             writeBundle(model202Bundle().addMember("extra.bin", pattern(100, 9)));
             return fw;
         },
         contents},
        {"a member removed",
         [this] {
             const QString fw = signedBundle(&release);
             // The same bundle comment and the same mcu image as in the model bundle, with the
             // fpga image left out: a plausible file that is merely incomplete.
             BundleWriter w;
             w.setComment("release 7");
             w.addImage(202, 0, bundleImage("app.bin", "mcu", 1, pattern(5000, 2)));
             writeBundle(w);
             return fw;
         },
         contents},
        {"a member renamed",
         [this] {
             const QString fw = signedBundle(&release);
             // Both images keep their type, index and bytes; only the name of the second differs.
             // This shows that the names inside the archive are covered as well as the data.
             BundleWriter w;
             w.setComment("release 7");
             w.addImage(202, 0, bundleImage("top.rbf", "fpga", 0, pattern(3000, 1)));
             w.addImage(202, 0, bundleImage("evil.bin", "mcu", 1, pattern(5000, 2)));
             writeBundle(w);
             return fw;
         },
         contents},
        {"the signature of another file",
         [this] {
             // The signer is trusted and the signature intact, but it was made over a bundle that
             // differs only in its comment, "release 8". A check of the signer alone would let
             // this pair through.
             const QString fw = signedBundle(nullptr);
             BundleWriter w = model202Bundle();
             w.setComment("release 8");
             const QString another = writeBundle(w, "another.fw");
             TestPki::sign(another.toStdString(), release, (fw + ".sig").toStdString());
             return fw;
         },
         contents},
        {"a truncated signature", signedThen([](const QString& fw) {
             // Half a signature cannot be parsed, so the refusal is about its form and names no
             // signer. The empty one in the next case is treated alike: a signature file that
             // exists but holds nothing does not make the firmware count as unsigned.
             const QByteArray sig = readAll(fw + ".sig");
             writeAll(fw + ".sig", sig.left(sig.size() / 2));
         }),
         "its signature firmware.fw.sig is not a detached CMS signature"},
        {"an empty signature", signedThen([](const QString& fw) { writeAll(fw + ".sig", QByteArray()); }),
         "its signature firmware.fw.sig is not a detached CMS signature"},
        {"an expired certificate", [&] { return signedBundle(&expired); },
         "signed by Expired Signer, whose certificate expired on "},
        {"a certificate not yet valid", [&] { return signedBundle(&future); },
         "signed by Future Signer, whose certificate is not valid before "},
        {"a revoked certificate", [&] { return signedBundle(&revoked); },
         "signed by Revoked Signer, whose certificate was revoked"},
        {"a certificate of an authority the station does not trust", [&] { return signedBundle(&unknown); },
         "signed by Unknown Signer, whose certificate is not trusted by this station"},
        {"a certificate that issued itself", [&] { return signedBundle(&selfMade); },
         "signed by Self Made, whose certificate is not trusted by this station"},
        {"a certificate without the code-signing usage", [&] { return signedBundle(&noCodeSigning); },
         "signed by Web Server, whose certificate is not for code signing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files go before the case makes its own. The case with another file's signature
        // starts from an unsigned bundle, and a signature left by the case before would otherwise
        // lie beside it.
        QFile::remove(path("firmware.fw"));
        QFile::remove(path("firmware.fw.sig"));
        const QString fw = c.make();
        // A new unit for each case, so that the count at the end can be compared with 0.
        Unit unit;
        // Refused whatever the policy: a station without one, and one that asks for signatures.
        for (const QStringList& more : {QStringList(), QStringList{"--allow-unsigned"}}) {
            // The second pass adds --allow-unsigned, which excuses a missing signature and must
            // not excuse a bad one.
            const Result r = upload(unit, fw, more);
            EXPECT_EQ(r.code, 2) << r.out.join('\n').toStdString();
            EXPECT_TRUE(r.err.contains("firmware.fw is refused: " + c.refusal)) << r.err.toStdString();
        }
        // With --json the refusal has to come as the closing event, so that a program reading the
        // stream learns the reason. No signer is given there, even where the reason names one,
        // because the file was not accepted.
        const Result json = upload(unit, fw, {"--json"});
        EXPECT_EQ(json.code, 2);
        const QList<QJsonObject> lines = jsonLines(json.out);
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_EQ(lines.back()["event"].toString(), "end");
        EXPECT_TRUE(lines.back()["reason"].toString().contains(c.refusal));
        EXPECT_FALSE(lines.back().contains("signer"));
        // The other commands that take a firmware file: refused the same way (a connection that was
        // tried would end in 3, the address being closed).
        const QStringList others[] = {
            {"remote", "127.0.0.1:1", fw, "--commit"},
            {"fleet", fw, unit.address, "--log-dir", path("fleet-logs")},
        };
        for (const QStringList& args : others) {
            const Result other =
                cli(args + QStringList{"--station-config", station(), "--log", path("other.log")});
            EXPECT_EQ(other.code, 2) << args.first().toStdString();
            EXPECT_TRUE(other.err.contains("firmware.fw is refused: " + c.refusal))
                << other.err.toStdString();
        }
        // Checked after all the commands: the uploads and the fleet run were given this unit's
        // address, so a single request by one of them would show here.
        EXPECT_EQ(unit.requests(), 0u) << "the unit was asked something";

        const Result shown = inspect(fw);
        EXPECT_EQ(shown.code, 2);
        EXPECT_TRUE(shown.err.contains(c.refusal)) << shown.err.toStdString();
        // A refused file gets no description at all, so nobody can take its listing for that of a
        // good one.
        EXPECT_TRUE(shown.out.isEmpty()) << shown.out.join('\n').toStdString();
    }
}

TEST_F(SigningTest, GoodSignatureIsTakenAndItsSignerNamedInThePlanTheEventsAndInspect) {
    // Signed with the standard tool, as a release engineer would.
    const QString fw = signedBundle(nullptr);
    QProcess openssl;
    // Without -binary, openssl would convert line ends before signing, and the digest would not be
    // that of the file's bytes. The signature is detached by default, as the station expects, and
    // DER is the form written to the .sig file.
    openssl.start("openssl", {"cms", "-sign", "-binary", "-outform", "DER", "-in", fw, "-out", fw + ".sig",
                              "-signer", QString::fromStdString(release.certPath), "-inkey",
                              QString::fromStdString(release.keyPath)});
    // Also false when openssl cannot be started, so the test needs the tool on the path and stops
    // here without it.
    ASSERT_TRUE(openssl.waitForFinished(60000));
    ASSERT_EQ(openssl.exitCode(), 0) << openssl.readAllStandardError().toStdString();

    const Result shown = inspect(fw, {"--json"});
    ASSERT_EQ(shown.code, 0) << shown.err.toStdString();
    const QJsonObject doc = jsonLines(shown.out).at(0);
    EXPECT_TRUE(doc["signed"].toBool());
    const QJsonObject signer = doc["signer"].toObject();
    EXPECT_EQ(signer["subject"].toString(), "CN=Release 2027,O=Krenmar Test");
    // The fingerprint an operator gets from openssl for the same certificate.
    QProcess fingerprint;
    fingerprint.start("openssl", {"x509", "-noout", "-fingerprint", "-sha256", "-in",
                                  QString::fromStdString(release.certPath)});
    ASSERT_TRUE(fingerprint.waitForFinished(60000));
    const QString printed = QString::fromLatin1(fingerprint.readAllStandardOutput()).trimmed();
    // openssl prints a label, an equals sign and the fingerprint. Taking the part after the sign
    // leaves the label out of the comparison, but the digits, their case and the colons must agree
    // exactly.
    EXPECT_EQ(printed.section('=', 1), signer["fingerprint"].toString());

    Unit unit;
    const Result plan = upload(unit, fw, {"--dry-run", "--json"});
    EXPECT_EQ(plan.code, 0) << plan.err.toStdString();
    // The first event of the plan carries the whole signer object, compared here with what inspect
    // showed, so subject and fingerprint must both agree.
    EXPECT_EQ(jsonLines(plan.out).at(0)["signer"].toObject(), signer);

    const Result run = upload(unit, fw, {"--json"});
    ASSERT_EQ(run.code, 0) << run.err.toStdString();
    const QList<QJsonObject> lines = jsonLines(run.out);
    EXPECT_EQ(lines.back()["outcome"].toString(), "done");
    EXPECT_EQ(lines.back()["signer"].toObject(), signer);
    // Where the line stands among the events is not fixed, so any event may hold it; the text is
    // compared up to the point where the fingerprint begins.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const QJsonObject& l) {
        return l["text"].toString().startsWith(
            "Signed by CN=Release 2027,O=Krenmar Test (SHA-256 fingerprint ");
    }));
    // A run that merely reported success would leave this at 0.
    EXPECT_GT(unit.sim->tally().writes, 0u);
}

TEST_F(SigningTest, OldAndNewCertificatesAreBothTakenUntilTheOldIsRevoked) {
    // Issued by the same authority and valid at the same time as the release signer, as when keys
    // overlap during a rotation. The two files get names of their own, so both signatures exist
    // side by side.
    const TestIdentity newer = pki->make({"Release 2028", -1, 730, false, true, &ca});
    const QString byOld = signedBundle(&release, "old.fw");
    const QString byNew = signedBundle(&newer, "new.fw");
    // The lambda returns a value, so it cannot use ASSERT. On a refusal it records the failure and
    // returns an empty string, without reaching into output that may have no line.
    const auto signerOf = [this](const QString& fw) {
        const Result r = inspect(fw, {"--json"});
        EXPECT_EQ(r.code, 0) << r.err.toStdString();
        return r.code == 0 ? jsonLines(r.out).at(0)["signer"].toObject()["subject"].toString() : QString();
    };
    EXPECT_EQ(signerOf(byOld), "CN=Release 2027,O=Krenmar Test");
    EXPECT_EQ(signerOf(byNew), "CN=Release 2028,O=Krenmar Test");

    // The same with the two signing certificates trusted as they are, without their authority.
    QFile::remove(path("trust/release-ca.pem"));
    TestPki::writeCertificate(release, path("trust/release-2027.pem").toStdString());
    TestPki::writeCertificate(newer, path("trust/release-2028.pem").toStdString());
    EXPECT_EQ(signerOf(byOld), "CN=Release 2027,O=Krenmar Test");
    EXPECT_EQ(signerOf(byNew), "CN=Release 2028,O=Krenmar Test");

    // The authority revokes the old one: its files are refused, the new one's still taken.
    TestPki::writeCertificate(ca, path("trust/release-ca.pem").toStdString());
    TestPki::writeCrl(ca, {&release}, path("trust/release-ca.crl").toStdString());
    Unit unit;
    const Result refused = upload(unit, byOld);
    EXPECT_EQ(refused.code, 2);
    EXPECT_TRUE(
        refused.err.contains("old.fw is refused: signed by Release 2027, whose certificate was revoked"))
        << refused.err.toStdString();
    EXPECT_EQ(unit.requests(), 0u);
    EXPECT_EQ(signerOf(byNew), "CN=Release 2028,O=Krenmar Test");

    // A list the authority did not sign revokes nothing.
    const TestIdentity impostor = pki->make({"Krenmar Test Release CA", -10, 3650, true, false, nullptr});
    // The real list goes, so the forged one is the only list in the folder. It names the newer
    // signer, who would be refused if the list were believed.
    QFile::remove(path("trust/release-ca.crl"));
    TestPki::writeCrl(impostor, {&newer}, path("trust/forged.crl").toStdString());
    EXPECT_EQ(signerOf(byNew), "CN=Release 2028,O=Krenmar Test");
}

TEST_F(SigningTest, PolicyDecidesAboutUnsignedFiles) {
    // One unsigned file serves all the cases, so a different result can come only from the station
    // file or the options.
    const QString fw = signedBundle(nullptr);
    struct Case {
        const char* name;
        QString station;  // lines of the station file beyond the trust folder
        QStringList more; // options
        int code;         // of the upload
        QString out;      // a line of standard output ("" none expected)
        QString err;      // in standard error ("" none expected)
    };
    const QString required = "firmware.fw is refused: it is not signed, and this station takes only signed "
                             "firmware files";
    const QString overridden = "Warning: firmware.fw is not signed; taken although this station takes only "
                               "signed firmware files (--allow-unsigned)";
    // Two rows share --allow-unsigned and exit 0 but differ in the message: with a station policy
    // it overrides, the file is taken with a warning naming the option; without one, only the
    // plain notice appears.
    const std::vector<Case> cases{
        {"no policy: taken with a notice", "", {}, 0, "", "tolvek-upgrade-cli: firmware.fw is not signed\n"},
        {"the station requires signatures", "require-signature=true\n", {}, 2, "", required},
        {"the command line requires them", "", {"--require-signature"}, 2, "", required},
        {"--allow-unsigned overrides the station",
         "require-signature=true\n",
         {"--allow-unsigned"},
         0,
         "",
         overridden},
        {"--allow-unsigned without a policy changes nothing",
         "",
         {"--allow-unsigned"},
         0,
         "",
         "tolvek-upgrade-cli: firmware.fw is not signed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rewritten for each case, so a policy does not carry over. After the row with
        // require-signature=true, the next one writes no policy, and its exit code 2 can come only
        // from the command line.
        writeStation(c.station);
        Unit unit;
        const Result r = upload(unit, fw, c.more);
        EXPECT_EQ(r.code, c.code) << r.err.toStdString();
        if (!c.out.isEmpty()) {
            EXPECT_TRUE(r.out.contains(c.out)) << r.out.join('\n').toStdString();
        }
        if (!c.err.isEmpty()) {
            EXPECT_TRUE(r.err.contains(c.err)) << r.err.toStdString();
        }
        if (c.code == 2) {
            // A refusal must leave the unit unasked, while an accepted file must really have been
            // written, not just reported with exit 0.
            EXPECT_EQ(unit.requests(), 0u);
        } else {
            EXPECT_GT(unit.sim->tally().writes, 0u);
        }
        // inspect applies the same policy to the same options, so it tells beforehand whether an
        // upload would take the file.
        EXPECT_EQ(inspect(fw, c.more).code, c.code == 2 ? 2 : 0);
    }
}

TEST_F(SigningTest, InspectShowsTheHashesAndTheSbomThatIsNeverWritten) {
    // Each value expected further down comes from here: "CycloneDX" and "1.5" join into the
    // format, the component under metadata gives the name, and the three entries of the list give
    // the count 3.
    const std::string cyclone = R"({"bomFormat":"CycloneDX","specVersion":"1.5",
        "metadata":{"component":{"name":"unit-firmware"}},
        "components":[{"name":"zlib"},{"name":"lwip"},{"name":"freertos"}]})";
    BundleWriter w = model202Bundle();
    w.addMember("sbom.cdx.json", std::vector<uint8_t>(cyclone.begin(), cyclone.end()));
    const QString fw = writeBundle(w);

    const Result r = inspect(fw, {"--json"});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    const QJsonObject doc = jsonLines(r.out).at(0);
    // Taken over the file as it lies on disk, so it can be compared with a hash made by another
    // tool.
    EXPECT_EQ(doc["sha256"].toString(),
              QString::fromLatin1(QCryptographicHash::hash(readAll(fw), QCryptographicHash::Sha256).toHex()));
    const QJsonArray files = doc["system_types"].toArray().at(0).toObject()["files"].toArray();
    // Two entries, the fpga and the mcu image: the SBOM is a member of the archive but must not be
    // listed as a file for the unit.
    ASSERT_EQ(files.size(), 2);
    const auto sha = [](const std::vector<uint8_t>& bytes) {
        return QString::fromLatin1(
            QCryptographicHash::hash(
                QByteArray(reinterpret_cast<const char*>(bytes.data()), int(bytes.size())),
                QCryptographicHash::Sha256)
                .toHex());
    };
    // The hashes are of the images' own bytes, in the order the bundle lists them: 3000 bytes
    // first, then 5000.
    EXPECT_EQ(files[0].toObject()["sha256"].toString(), sha(pattern(3000, 1)));
    EXPECT_EQ(files[1].toObject()["sha256"].toString(), sha(pattern(5000, 2)));
    // Whole objects are compared, so an additional key such as a problem note would fail the test
    // too.
    EXPECT_EQ(doc["sbom"].toObject(), (QJsonObject{{"member", "sbom.cdx.json"},
                                                   {"format", "CycloneDX 1.5"},
                                                   {"name", "unit-firmware"},
                                                   {"components", 3}}));
    EXPECT_FALSE(doc["signed"].toBool());

    const Result text = inspect(fw);
    // `out` is a list of lines, so this asks for a line equal to the text and not for one that
    // contains it.
    EXPECT_TRUE(text.out.contains("sbom: sbom.cdx.json (CycloneDX 1.5, unit-firmware, 3 components)"))
        << text.out.join('\n').toStdString();
    EXPECT_TRUE(text.out.contains("sha256: " + doc["sha256"].toString()));

    // An SPDX one, and one that is neither.
    const std::string spdx = R"({"spdxVersion":"SPDX-2.3","name":"unit-firmware-spdx","packages":[{},{}]})";
    BundleWriter s = model202Bundle();
    s.addMember("firmware.spdx.json", std::vector<uint8_t>(spdx.begin(), spdx.end()));
    const QJsonObject spdxDoc = jsonLines(inspect(writeBundle(s, "spdx.fw"), {"--json"}).out).at(0);
    EXPECT_EQ(spdxDoc["sbom"].toObject()["format"].toString(), "SPDX-2.3");
    EXPECT_EQ(spdxDoc["sbom"].toObject()["components"].toInt(), 2);
    BundleWriter bad = model202Bundle();
    // The name promises a CycloneDX document but the contents are an empty object. The kind is
    // judged by the contents, and inspect still describes the file, with the problem in place of
    // the details.
    bad.addMember("sbom.cdx.json", {'{', '}'});
    const QJsonObject badDoc = jsonLines(inspect(writeBundle(bad, "bad.fw"), {"--json"}).out).at(0);
    EXPECT_EQ(badDoc["sbom"].toObject()["problem"].toString(), "neither a CycloneDX nor an SPDX document");

    // The upload writes the two images and nothing of the SBOM.
    Unit unit;
    ASSERT_EQ(upload(unit, fw).code, 0);
    // All the media are searched, and without regard to case, so a copy stored under a changed
    // spelling or in an unexpected place is found too.
    for (size_t m = 0; m < unit.sim->mediumCount(); ++m)
        for (const devsim::SimFile& f : unit.sim->listing(m).files)
            EXPECT_EQ(QString::fromStdString(f.name).indexOf("sbom", 0, Qt::CaseInsensitive), -1) << f.name;
}

TEST_F(SigningTest, SignCommandWritesWhatTheStandardToolVerifiesAndNeverOverwrites) {
    const QString fw = signedBundle(nullptr);
    const QString key = QString::fromStdString(release.keyPath);
    const QString cert = QString::fromStdString(release.certPath);
    const Result r = cli({"sign", fw, "--key", key, "--cert", cert, "--log", path("sign.log")});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString(); // a key only its owner reads: no warning
    ASSERT_EQ(r.out.size(), 1);
    EXPECT_TRUE(
        r.out[0].startsWith("Signed " + fw + " into " + fw + ".sig by CN=Release 2027,O=Krenmar Test"));

    QProcess openssl;
    // A detached signature lacks the signed data, hence -content. -purpose any is needed because
    // openssl otherwise checks the certificate for S/MIME use, which one made for code signing
    // does not meet. The verified contents would be printed, so they go to /dev/null.
    openssl.start("openssl",
                  {"cms", "-verify", "-binary", "-inform", "DER", "-in", fw + ".sig", "-content", fw,
                   "-CAfile", path("trust/release-ca.pem"), "-purpose", "any", "-out", "/dev/null"});
    ASSERT_TRUE(openssl.waitForFinished(60000));
    EXPECT_EQ(openssl.exitCode(), 0) << openssl.readAllStandardError().toStdString();
    EXPECT_EQ(inspect(fw).code, 0);

    // A signature that is there is not replaced.
    const QByteArray first = readAll(fw + ".sig");
    const Result again = cli({"sign", fw, "--key", key, "--cert", cert, "--log", path("sign.log")});
    EXPECT_EQ(again.code, 1);
    EXPECT_TRUE(again.err.contains("Unable to sign " + fw)) << again.err.toStdString();
    // Compared byte by byte: the refused command must not have truncated or rewritten the
    // signature before it gave up.
    EXPECT_EQ(readAll(fw + ".sig"), first);

    // A key others can read is used, with a warning; a key of another certificate is refused; and no
    // output or log holds a line of the key.
    QFile::remove(fw + ".sig");
    QFile(key).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
    const Result exposed = cli({"sign", fw, "--key", key, "--cert", cert, "--log", path("sign.log")});
    EXPECT_EQ(exposed.code, 0);
    EXPECT_TRUE(
        exposed.err.contains("Warning: the key " + key + " can be read by other users of this computer"))
        << exposed.err.toStdString();
    QFile::remove(fw + ".sig");
    const Result mismatched = cli(
        {"sign", fw, "--key", QString::fromStdString(ca.keyPath), "--cert", cert, "--log", path("sign.log")});
    EXPECT_EQ(mismatched.code, 1);
    EXPECT_TRUE(mismatched.err.contains("does not belong to the certificate"))
        << mismatched.err.toStdString();
    // The key is checked against the certificate before anything is left on disk.
    EXPECT_FALSE(QFile::exists(fw + ".sig"));
    const QString everything =
        exposed.out.join('\n') + exposed.err + mismatched.err + readAll(path("sign.log"));
    for (const QByteArray& line : readAll(key).split('\n')) {
        // The length test skips the empty piece after the last line end, which every string
        // contains and which would fail the check, along with short lines that might occur by
        // chance. Full base64 lines of a key are well above 20 characters.
        if (line.size() > 20) {
            EXPECT_FALSE(everything.contains(QString::fromLatin1(line))) << "a line of the key was shown";
        }
    }
    // A missing --cert is a mistake in the command line and ends in 2, unlike the signing failures
    // above, which end in 1.
    EXPECT_EQ(cli({"sign", fw, "--key", key}).code, 2);
}

TEST_F(SigningTest, BackupsAreSignedWithTheStationKeyAndRestoreChecksThem) {
    // Issued by the authority in the trust folder, so the station accepts its own backups without
    // a further certificate there.
    const TestIdentity bench = pki->make({"Station bench-3", -1, 365, false, true, &ca});
    // The station's key file: its private key and its certificate in one PEM file.
    const QString keyFile = path("pki/station.pem");
    writeAll(keyFile, readAll(QString::fromStdString(bench.keyPath)) +
                          readAll(QString::fromStdString(bench.certPath)));
    QFile(keyFile).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // Signatures are required too, so the restore below succeeds only because the backup was
    // signed.
    writeStation("backup-key=" + keyFile + "\nrequire-signature=true\n");

    Unit unit;
    const QString backup = path("unit.fw");
    const Result taken =
        cli({"backup", unit.address, backup, "--station-config", station(), "--log", path("b.log")});
    ASSERT_EQ(taken.code, 0) << taken.err.toStdString();
    // The fingerprint is 95 characters long: 32 bytes as two hex digits each make 64, and 31
    // colons stand between them.
    EXPECT_GE(taken.out.indexOf(QRegularExpression("^Backup signed by CN=Station bench-3,O=Krenmar Test "
                                                   "\\(SHA-256 fingerprint [0-9A-F:]{95}\\)$")),
              0)
        << taken.out.join('\n').toStdString();
    ASSERT_TRUE(QFile::exists(backup + ".sig"));
    const Result shown = inspect(backup, {"--json"});
    ASSERT_EQ(shown.code, 0) << shown.err.toStdString();
    EXPECT_EQ(jsonLines(shown.out).at(0)["signer"].toObject()["subject"].toString(),
              "CN=Station bench-3,O=Krenmar Test");

    // The plan names who signed the backup; the station's own signature restores, and the end names it.
    const Result plan = cli({"restore", unit.address, backup, "--dry-run", "--json", "--station-config",
                             station(), "--log", path("r.log")});
    ASSERT_EQ(plan.code, 0) << plan.err.toStdString();
    EXPECT_EQ(jsonLines(plan.out).at(0)["signer"].toObject()["subject"].toString(),
              "CN=Station bench-3,O=Krenmar Test");
    const Result restored = cli(
        {"restore", unit.address, backup, "--station-config", station(), "--json", "--log", path("r.log")});
    ASSERT_EQ(restored.code, 0) << restored.err.toStdString();
    EXPECT_EQ(jsonLines(restored.out).back()["signer"].toObject()["subject"].toString(),
              "CN=Station bench-3,O=Krenmar Test");

    // A changed backup, and an unsigned one under the policy, are refused before the unit is asked.
    const QByteArray good = readAll(backup);
    struct Case {
        const char* name;
        std::function<void()> change;
        QString refusal;
    };
    // The order matters: the loop restores the backup but not its signature, so the case that
    // removes the signature has to come last.
    const std::vector<Case> cases{
        {"a byte of the backup flipped", [&] { flipByte(backup, good.size() / 2); },
         "unit.fw is refused: its contents do not match the signature by Station bench-3"},
        {"its signature removed", [&] { QFile::remove(backup + ".sig"); },
         "unit.fw is refused: it is not signed, and this station takes only signed firmware files"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        // This unit has already been backed up and restored, so the count is compared with its
        // value before the command, not with 0.
        const uint64_t before = unit.requests();
        const Result r =
            cli({"restore", unit.address, backup, "--station-config", station(), "--log", path("r.log")});
        EXPECT_EQ(r.code, 2);
        EXPECT_TRUE(r.err.contains(c.refusal)) << r.err.toStdString();
        EXPECT_EQ(unit.requests(), before);
        writeAll(backup, good);
    }

    // A key that cannot be read fails the backup, and with it an upload that was to take one first.
    writeStation("backup-key=" + path("pki/none.pem") + "\n");
    const uint64_t writesBefore = unit.sim->tally().writes;
    const Result upload = cli({"upload", unit.address, signedBundle(&release), "--backup", path("backups"),
                               "--station-config", station(), "--log", path("u.log")});
    EXPECT_EQ(upload.code, 1);
    EXPECT_TRUE(upload.err.contains("was written but cannot be signed: cannot read " + path("pki/none.pem")))
        << upload.err.toStdString();
    // Writes are compared and not requests, because taking the backup reads from the unit before
    // the signing fails. The upgrade must stop there, before it changes anything.
    EXPECT_EQ(unit.sim->tally().writes, writesBefore);
}

TEST_F(SigningTest, FleetNamesTheSignerInItsEventsJournalAndReportAndItsUnitsCheckTheFileToo) {
    Unit first, second;
    const QString fw = signedBundle(&release);
    const QString journal = path("rollout.journal");
    const QString report = path("report.csv");
    const Result r = cli({"fleet", fw, first.address, second.address, "--station-config", station(), "--json",
                          "--journal", journal, "--report", report, "--log-dir", path("logs")});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    const QString subject = "CN=Release 2027,O=Krenmar Test";
    int ends = 0;
    // Events of both units share one stream and may interleave, so the end events are picked out
    // and counted rather than looked for at fixed places.
    for (const QJsonObject& line : jsonLines(r.out)) {
        if (line["event"].toString() != "end")
            continue;
        ++ends;
        EXPECT_EQ(line["signer"].toObject()["subject"].toString(), subject);
    }
    EXPECT_EQ(ends, 2);
    // One JSON object to a line; the line end after the last one leaves an empty piece, which the
    // loop skips.
    const QList<QByteArray> journalLines = readAll(journal).split('\n');
    int journalled = 0;
    for (const QByteArray& line : journalLines) {
        const QJsonObject entry = QJsonDocument::fromJson(line).object();
        if (line.isEmpty() || entry.contains("journal")) // the header names the file, not a unit
            continue;
        ++journalled;
        EXPECT_EQ(entry["signer"].toObject()["subject"].toString(), subject) << line.toStdString();
        EXPECT_EQ(entry["signer"].toObject()["fingerprint"].toString().size(), 95);
    }
    EXPECT_EQ(journalled, 2);
    const QStringList rows = QString::fromUtf8(readAll(report)).split('\n', Qt::SkipEmptyParts);
    // The heading and one row for each of the two units.
    ASSERT_EQ(rows.size(), 3);
    EXPECT_TRUE(rows[0].endsWith(",signer,signer_fingerprint,versions"));
    // The subject has a comma between CN and O, so it must stand in quotes to remain one column.
    EXPECT_TRUE(rows[1].contains(",\"" + subject + "\",")) << rows[1].toStdString();

    // A changed file stops the fleet before any unit starts.
    flipByte(fw, 10);
    // Both units have just been upgraded, so the sum before the command is the baseline; a request
    // to either would raise it.
    const uint64_t before = first.requests() + second.requests();
    const Result refused = cli({"fleet", fw, first.address, second.address, "--station-config", station(),
                                "--log-dir", path("logs2")});
    EXPECT_EQ(refused.code, 2);
    EXPECT_TRUE(refused.err.contains("firmware.fw is refused: its contents do not match"))
        << refused.err.toStdString();
    EXPECT_EQ(first.requests() + second.requests(), before);
}
