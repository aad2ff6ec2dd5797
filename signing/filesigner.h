#pragma once
// Making the detached signature that signing/signaturecheck.h checks: CMS in DER over the file's
// bytes exactly, with the signer's certificate (and any further certificates of its file) inside, the
// same as `openssl cms -sign -binary -outform DER` makes.
//
// Blocks on the file system only. Any thread. Nothing here logs or shows key material.

#include "signing/signaturecheck.h"
#include "station/newfile.h"

#include <QString>

namespace signing {

// How a key protected by a pass phrase is read.
enum class PassPhrase {
    Ask,    // OpenSSL asks on the terminal (the sign command)
    Refuse, // an unattended signer (backups) cannot ask: such a key is refused
};

// Signs the file at `path` with the private key of the PEM file `keyPath` and the certificate of the
// PEM file `certPath` (empty: `keyPath` holds both), writing the signature to `sigPath` through a
// temporary file that claims the name at the end; an existing `sigPath` is handled as `taken` says.
// False with the reason in `error` (no key, a key that does not match the certificate, a name taken).
// `signer`, when given, gets who signed.
bool signFile(const QString& path, const QString& keyPath, const QString& certPath, const QString& sigPath,
              QString* error, PassPhrase passPhrase = PassPhrase::Refuse,
              station::TakenName taken = station::TakenName::Refuse, Signer* signer = nullptr);

// "Warning: the key KEY can be read by other users of this computer" when the file's permissions let
// its group or others read it; empty otherwise.
QString keyExposureWarning(const QString& keyPath);

} // namespace signing
