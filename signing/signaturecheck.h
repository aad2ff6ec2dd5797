#pragma once
// Signed files: a detached CMS (PKCS#7) signature in DER beside the file, FILE.sig, over the file's
// bytes exactly (what `openssl cms -sign -binary -outform DER` makes), checked against a station's
// trust folder before anything else reads the file. The folder holds X.509 certificates in PEM (any
// number: several may be valid at once while a key is rotated), each of which is trusted as it is,
// and revocation lists as *.crl (PEM or DER). The signer's certificate must chain to one of them, be
// within its validity period, allow code signing (extended key usage; key usage, where it has one,
// digital signature) and not be revoked by a list its issuer signed.
//
// Blocks on the file system only (the file is read once, in blocks, through the hash). Any thread.

#include <QByteArray>
#include <QString>

#include <memory>

class QTemporaryFile;

namespace signing {

// Who signed a file.
struct Signer {
    QString subject;        // the certificate's subject, one line: "CN=Release 2027,O=Krenmar"
    QString commonName;     // its CN; the subject when it has none
    QByteArray fingerprint; // the SHA-256 of the certificate (DER), 32 bytes

    bool isNull() const { return fingerprint.isEmpty(); }
    // "AB:CD:...", as `openssl x509 -fingerprint -sha256` prints it, so an operator can compare.
    QString fingerprintText() const;
};

// What a station asks of the files it takes.
struct SignaturePolicy {
    QString trustFolder;
    bool requireSignature = false; // an unsigned file is refused
    bool allowUnsigned = false;    // ... unless this says otherwise (engineering use, with a warning)
};

// The signature file of `path`: PATH.sig.
QString signaturePath(const QString& path);

// A private copy of a signed file, made as it was checked: every later reader (the bundle, a
// backup's members streamed at write time, long after the check) reads the bytes that were
// verified, whatever happens to the file itself meanwhile (a share another machine writes to).
// Removed with its last holder.
class CheckedCopy {
public:
    explicit CheckedCopy(std::unique_ptr<QTemporaryFile> file);
    ~CheckedCopy();
    CheckedCopy(const CheckedCopy&) = delete;
    CheckedCopy& operator=(const CheckedCopy&) = delete;
    // Where the copy is (readable by this user only).
    QString path() const;

private:
    std::unique_ptr<QTemporaryFile> m_file;
};

// What the check of one file found.
struct SignatureCheck {
    enum class State {
        Unsigned, // no PATH.sig
        Verified, // signed by `signer`, who this station trusts
        Refused,  // a signature that does not verify, or an unsigned file the policy refuses
    };
    State state = State::Unsigned;
    Signer signer; // when signed and the signer's certificate was found (also when refused)
    // Refused: "FILE.fw is refused: signed by CN, whose certificate was revoked" (FILE.fw the file's
    // name). Empty otherwise.
    QString refusal;
    // Accepted unsigned: "FILE.fw is not signed", or the warning that --allow-unsigned overrode the
    // policy. Empty otherwise.
    QString notice;

    // Verified: the copy the signature was checked over; null otherwise.
    std::shared_ptr<const CheckedCopy> copy;

    bool accepted() const { return state != State::Refused; }
    // Where the file's readers read it from: the verified copy for a signed file, else `path`.
    QString readPath(const QString& path) const { return copy ? copy->path() : path; }
    bool isSigned() const { return state == State::Verified; }
};

// Checks the file at `path` against its PATH.sig by `policy`. Never throws. A signature that is there
// but does not verify is refused whatever the policy says. A signed file is copied into the temporary
// folder first and the copy is what is verified (and then read: readPath()).
SignatureCheck checkSignature(const QString& path, const SignaturePolicy& policy);

} // namespace signing
