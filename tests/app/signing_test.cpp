// The window and signed firmware files: a file whose signature fails, or an unsigned one when the
// station asks for signatures, is refused when it is chosen, with the reason; a good one shows its
// signer beside the file, in the status bar and in the message pane. Certificates are made by the
// test against a trust folder of its own.
#include "tests/app/windowtest.h"

#include "tests/common/testpki.h"

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

using namespace windowtest;
using testsupport::TestIdentity;
using testsupport::TestPki;

namespace {

// Adds nothing to WindowTest; the type is there so that the test runs under a suite name of its
// own.
struct SignedFiles : WindowTest {};

} // namespace

TEST_F(SignedFiles, ChoosingAFileChecksItsSignatureAndShowsTheSigner) {
    QDir(home.path()).mkpath("pki");
    QDir(home.path()).mkpath("trust");
    TestPki pki(path("pki").toStdString());
    // The CA is made first because the release identity is given its address. The CA itself is
    // given no other identity.
    const TestIdentity ca = pki.make({"Krenmar Test Release CA", -10, 3650, true, false, nullptr});
    const TestIdentity release = pki.make({"Release 2027", -1, 365, false, true, &ca});
    // Only the CA's certificate goes into the trust folder. The release certificate is not put
    // there, so accepting the signer depends on the identity it was made from.
    TestPki::writeCertificate(ca, path("trust/ca.pem").toStdString());

    const QString good = write(standardBundle(pattern(3000, 1), pattern(5000, 2)), "good.fw");
    TestPki::sign(good.toStdString(), release, (good + ".sig").toStdString());
    // Same contents as good.fw, and signed while still intact. The signature is a right one for
    // the bundle as it was, and the byte appended below is the only difference.
    const QString changed = write(standardBundle(pattern(3000, 1), pattern(5000, 2)), "changed.fw");
    TestPki::sign(changed.toStdString(), release, (changed + ".sig").toStdString());
    {
        // The inner scope closes the file, which flushes the extra byte to disk before a window
        // reads it.
        QFile f(changed);
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write("x");
    }
    // No signature is written beside this one, so it stands for an unsigned file with otherwise
    // good contents.
    const QString unsigned_ = write(standardBundle(pattern(3000, 1), pattern(5000, 2)), "plain.fw");

    station::StationConfig config;
    config.trustFolder = path("trust");
    MainWindow window;
    window.setStation(config);
    window.show();
    QLabel* beside = widget<QLabel>(window, "l_signer");
    QLabel* status = widget<QLabel>(window, "l_signature");

    answerer.fileChoices = {good};
    widget<QPushButton>(window, "b_browse")->click();
    ASSERT_TRUE(waitUntil([&] { return pane(window).contains("Signed by "); }));
    EXPECT_TRUE(answerer.boxes.empty());
    EXPECT_TRUE(pane(window).contains("Signed by CN=Release 2027,O=Krenmar Test (SHA-256 fingerprint "));
    EXPECT_EQ(beside->text(), "Signed by Release 2027");
    EXPECT_TRUE(beside->isVisible());
    EXPECT_EQ(status->text(), "Signed by Release 2027");
    EXPECT_TRUE(status->toolTip().startsWith("CN=Release 2027,O=Krenmar Test\nSHA-256 fingerprint "));

    // One window serves all the cases, so each starts from the label the last one left.
    // Neighbouring labels differ on purpose: Signed, Refused, Not signed, Refused, Signed. Two
    // equal ones in a row would let the wait on `beside` succeed before the new file was looked
    // at.
    const struct {
        const char* name;
        bool requireSignature;
        QString file;
        QString refusal; // empty: taken
        QString label;
    } cases[] = {
        {"changed after signing", false, changed,
         "changed.fw is refused: its contents do not match the signature by Release 2027", "Refused"},
        {"unsigned, no policy", false, unsigned_, "", "Not signed"},
        {"unsigned, signatures required", true, unsigned_,
         "plain.fw is refused: it is not signed, and this station takes only signed firmware files",
         "Refused"},
        {"signed, signatures required", true, good, "", "Signed by Release 2027"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config.requireSignature = c.requireSignature;
        window.setStation(config);
        // Boxes from the case before would otherwise break the empty check and the reading of
        // boxes[0].
        answerer.boxes.clear();
        answerer.fileChoices = {c.file};
        widget<QPushButton>(window, "b_browse")->click();
        ASSERT_TRUE(waitUntil([&] { return beside->text() == c.label; })) << beside->text().toStdString();
        if (c.refusal.isEmpty()) {
            EXPECT_TRUE(answerer.boxes.empty());
        } else {
            ASSERT_TRUE(waitUntil([&] { return !answerer.boxes.empty(); }));
            EXPECT_EQ(answerer.boxes[0], (Box{"Error", c.refusal}));
            // Upload is refused too.
            answerer.boxes.clear();
            // The list was emptied just before, so the box waited for next can only come from this
            // click.
            widget<QPushButton>(window, "b_upload")->click();
            ASSERT_TRUE(waitUntil([&] { return !answerer.boxes.empty(); }));
        }
        EXPECT_EQ(status->text(), c.label);
    }
}
