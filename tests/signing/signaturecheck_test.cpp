// The signature check and the signer on their own, with certificates the test makes: chains through
// an intermediate the signature carries, an authority's own revocation or expiry, revocation lists in
// DER, signatures that carry no certificate, and the signer's refusals of keys it must not use.
#include "signing/filesigner.h"
#include "signing/signaturecheck.h"
#include "tests/common/printers.h"
#include "tests/common/tempdir.h"
#include "tests/common/testpki.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <functional>

using testsupport::TestIdentity;
using testsupport::TestPki;

namespace {

// Signs a file with certificates made for the test and checks whether verification accepts it,
// whom it names as signer and how it words a refusal. The fixture works in one temporary folder:
// pki holds keys and certificates, trust is what the check relies on, and file.fw has its
// signature beside it as file.fw.sig. SetUp puts the root into trust before each test; the tests
// then change signatures, certificates or revocation lists and call check(). Cases in a table
// share this folder, so their order is part of the test.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// ASSERT_TRUE returns from this function only: a failed open is recorded, but the caller carries
// on.
void writeAll(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// Needs an openssl program on the search path. A run that does not start, takes over 60 seconds or
// exits non-zero is recorded as a failure without ending the test.
int openssl(const QStringList& args) {
    QProcess p;
    p.start("openssl", args);
    EXPECT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    return p.exitCode();
}

struct SignatureCheck : testing::Test {
    testsupport::TempDir dir{"tolvek-signing"};
    QString path(const QString& name) const { return QString::fromStdString(dir.file(name.toStdString())); }

    void SetUp() override {
        QDir(path("")).mkpath("pki");
        QDir(path("")).mkpath("trust");
        pki = std::make_unique<TestPki>(path("pki").toStdString());
        root = pki->make({"Test Root", -10, 3650, true, false, nullptr});
        TestPki::writeCertificate(root, path("trust/root.pem").toStdString());
        writeAll(path("file.fw"), QByteArray(100000, 'f'));
    }

    // With required left at false, the refusals in the table come from the signature that was
    // found, not from a demand that one exist.
    signing::SignatureCheck check(bool required = false) {
        return signing::checkSignature(path("file.fw"), {path("trust"), required, false});
    }

    std::unique_ptr<TestPki> pki;
    TestIdentity root;
};

} // namespace

TEST_F(SignatureCheck, ChainsRevocationAndCarriedCertificates) {
    const TestIdentity intermediate = pki->make({"Test Intermediate", -5, 3000, true, false, &root});
    const TestIdentity leaf = pki->make({"Release via Intermediate", -1, 365, false, true, &intermediate});
    // Its validity, -400 to -1, lies wholly in the past, while the signer it issues is still
    // current, so the refusal has to come from looking at the issuer.
    const TestIdentity oldAuthority = pki->make({"Old Intermediate", -400, -1, true, false, &root});
    const TestIdentity orphan =
        pki->make({"Signer of an Expired Authority", -1, 365, false, true, &oldAuthority});
    const TestIdentity direct = pki->make({"Directly Trusted", -1, 365, false, true, &root});
    // The leaf's file with its issuer after it: sign puts both into the signature.
    const QString chain = path("pki/chain.pem");
    writeAll(chain, readAll(QString::fromStdString(leaf.certPath)) +
                        readAll(QString::fromStdString(intermediate.certPath)));
    const QString orphanChain = path("pki/orphan-chain.pem");
    writeAll(orphanChain, readAll(QString::fromStdString(orphan.certPath)) +
                              readAll(QString::fromStdString(oldAuthority.certPath)));

    const auto signWith = [this](const TestIdentity& who, const QString& certFile) {
        // signFile refuses a name that is taken, so the previous case's signature has to go first.
        QFile::remove(path("file.fw.sig"));
        QString error;
        ASSERT_TRUE(signing::signFile(path("file.fw"), QString::fromStdString(who.keyPath), certFile,
                                      path("file.fw.sig"), &error))
            << error.toStdString();
    };
    struct Case {
        const char* name;
        std::function<void()> prepare;
        QString refusal; // empty: verified
        QString signer;  // the common name reported
    };
    // Each case starts from what the one before left. The third's revocation list still lies in
    // trust during the fourth, but does not name the old authority; the fifth removes it. The
    // sixth keeps the fifth's signature and takes away only the certificate it needed. The seventh
    // removes the root, which empties the folder.
    const std::vector<Case> cases{
        {"an intermediate carried by the signature", [&] { signWith(leaf, chain); }, "",
         "Release via Intermediate"},
        {"the intermediate not carried", [&] { signWith(leaf, QString::fromStdString(leaf.certPath)); },
         "signed by Release via Intermediate, whose certificate is not trusted by this station",
         "Release via Intermediate"},
        {"the intermediate revoked by the root's list (DER)",
         [&] {
             signWith(leaf, chain);
             // The PEM list goes to pki and only its DER form to trust, so the refusal shows that
             // the DER file was read.
             TestPki::writeCrl(root, {&intermediate}, path("pki/root.crl.pem").toStdString());
             openssl(
                 {"crl", "-in", path("pki/root.crl.pem"), "-outform", "DER", "-out", path("trust/root.crl")});
         },
         "signed by Release via Intermediate, whose issuer Test Intermediate's certificate was revoked",
         "Release via Intermediate"},
        {"an expired authority", [&] { signWith(orphan, orphanChain); },
         "signed by Signer of an Expired Authority, whose issuer Old Intermediate's certificate expired on ",
         "Signer of an Expired Authority"},
        {"no certificate in the signature, the signer's in the folder",
         [&] {
             QFile::remove(path("trust/root.crl"));
             TestPki::writeCertificate(direct, path("trust/direct.pem").toStdString());
             // -nocerts leaves the signer's certificate out, so the check has to find it in trust.
             // -binary keeps the content from being converted as text.
             openssl({"cms", "-sign", "-binary", "-outform", "DER", "-nocerts", "-in", path("file.fw"),
                      "-out", path("file.fw.sig"), "-signer", QString::fromStdString(direct.certPath),
                      "-inkey", QString::fromStdString(direct.keyPath)});
         },
         "", "Directly Trusted"},
        {"no certificate in the signature, none in the folder",
         [&] { QFile::remove(path("trust/direct.pem")); },
         "signed by a certificate this station does not know", ""},
        {"an empty trust folder",
         [&] {
             QFile::remove(path("trust/root.pem"));
             signWith(leaf, chain);
         },
         "signed by Release via Intermediate, but the trust folder " + path("trust") +
             " holds no certificate",
         "Release via Intermediate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        const signing::SignatureCheck result = check();
        if (c.refusal.isEmpty()) {
            EXPECT_TRUE(result.isSigned()) << result.refusal.toStdString();
        } else {
            EXPECT_FALSE(result.accepted());
            // Only the start is compared, since the expiry refusal continues with a date that
            // depends on the run.
            EXPECT_TRUE(result.refusal.startsWith("file.fw is refused: " + c.refusal))
                << result.refusal.toStdString();
        }
        // The name is expected for refused files too; it is empty in the one case where neither
        // signature nor folder supplies the certificate.
        EXPECT_EQ(result.signer.commonName, c.signer);
    }
}

TEST_F(SignatureCheck, SignerRefusesKeysItMustNotUseAndNamesItNeverTakes) {
    const TestIdentity signer = pki->make({"Signer", -1, 365, false, true, &root});
    const QString key = QString::fromStdString(signer.keyPath);
    const QString cert = QString::fromStdString(signer.certPath);
    // The same key behind a pass phrase: signing must fail with a message, as an unattended run
    // has nobody to answer a prompt.
    openssl({"pkey", "-in", key, "-aes256", "-passout", "pass:secret", "-out", path("pki/locked.key")});
    struct Case {
        const char* name;
        QString key, cert;
        QString error; // empty: signed
    };
    // Order counts: the first four are refused while no signature exists, the fifth creates it,
    // and the sixth repeats the same call and fails because the name is now taken.
    const std::vector<Case> cases{
        {"a key behind a pass phrase, unattended", path("pki/locked.key"), cert,
         path("pki/locked.key") + " holds no private key that can be read without a pass phrase"},
        {"another certificate's key", QString::fromStdString(root.keyPath), cert,
         "the key " + QString::fromStdString(root.keyPath) + " does not belong to the certificate of " +
             cert},
        {"no key file", path("pki/none.key"), cert, "cannot read " + path("pki/none.key")},
        {"a certificate file without a certificate", key, key, key + " holds no certificate"},
        {"key and certificate", key, cert, ""},
        {"the name taken", key, cert, "exists"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Empty while the file is missing, so the comparison below also catches a refused signing
        // that leaves a partly written signature behind.
        const QByteArray before = readAll(path("file.fw.sig"));
        QString error;
        const bool ok = signing::signFile(path("file.fw"), c.key, c.cert, path("file.fw.sig"), &error);
        EXPECT_EQ(ok, c.error.isEmpty()) << error.toStdString();
        if (!c.error.isEmpty()) {
            EXPECT_TRUE(error.contains(c.error)) << error.toStdString();
            EXPECT_EQ(readAll(path("file.fw.sig")), before) << "a refused signing changed the signature";
            // These words stand in a PEM key's header line; finding them would mean the message
            // quotes the key file, which the fourth case even passes as the certificate.
            EXPECT_FALSE(error.contains("PRIVATE KEY"));
        }
    }
    // A signature is required here, and the fifth case's must still verify after the refused sixth
    // attempt.
    EXPECT_TRUE(check(true).isSigned());
    EXPECT_EQ(signing::keyExposureWarning(key), QString());
    QFile(key).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup);
    EXPECT_EQ(signing::keyExposureWarning(key),
              "Warning: the key " + key + " can be read by other users of this computer");
}

namespace {

// A signed file is checked once and then read for minutes (an upload streams its images as it writes
// them): what is read later must be what was checked, even if the file is replaced meanwhile.
TEST_F(SignatureCheck, ReadersGetTheCheckedBytesWhateverHappensToTheFileAfterwards) {
    const TestIdentity leaf = pki->make({"Release 2027", -1, 365, false, true, &root});
    TestPki::sign(path("file.fw").toStdString(), leaf, path("file.fw.sig").toStdString());
    const QByteArray checkedBytes = readAll(path("file.fw"));

    QString copyPath;
    {
        // Holds the copy until the inner block ends; copyPath outlives it so that the removal can
        // be checked.
        const signing::SignatureCheck verified = check();
        ASSERT_TRUE(verified.isSigned()) << verified.refusal.toStdString();
        ASSERT_TRUE(verified.copy);
        copyPath = verified.readPath(path("file.fw"));
        EXPECT_NE(copyPath, path("file.fw"));

        // Replaced in place, then by another file under the same name.
        writeAll(path("file.fw"), QByteArray(100000, 'x'));
        // Rewriting in place would show through a hard link to the same file, so equal bytes mean
        // the data itself was copied.
        EXPECT_EQ(readAll(copyPath), checkedBytes);
        ASSERT_TRUE(QFile::remove(path("file.fw")));
        writeAll(path("file.fw"), QByteArray(5, 'y'));
        // Now the name leads to another file of 5 bytes, which would show if reading went back to
        // the original path.
        EXPECT_EQ(readAll(copyPath), checkedBytes);
        // The mask keeps the group and other read bits, and both must be clear.
        EXPECT_EQ(QFile(copyPath).permissions() & (QFile::ReadOther | QFile::ReadGroup),
                  QFile::Permissions());
    }
    // The copy goes with its last holder.
    EXPECT_FALSE(QFile::exists(copyPath));

    // An unsigned file has no copy: it is read where it is.
    ASSERT_TRUE(QFile::remove(path("file.fw.sig")));
    const signing::SignatureCheck unsignedFile = check();
    EXPECT_FALSE(unsignedFile.copy);
    EXPECT_EQ(unsignedFile.readPath(path("file.fw")), path("file.fw"));
}

} // namespace
