#pragma once
// A .fw file opened by the one rule both front ends follow: its signature checked first (so a changed
// archive never reaches the zip reader), then opened as a multibundle, then as a single-device bundle.

#include "bundle/genericbundle.h"
#include "signing/signaturecheck.h"

#include <QSharedPointer>
#include <QString>

struct OpenedFirmware {
    enum class Kind { None, Multibundle, Firmware };

    Kind kind = Kind::None; // None when neither form opened
    // The bundle that opened. When neither did: the single-device bundle of the last attempt, which
    // serves no device (the window keeps it as the chosen file, so an upload with it ends in
    // "Invalid system type").
    QSharedPointer<GenericBundle> bundle;

    // When neither form opened: why, in operator words ("no such file", "not a zip archive", "it has
    // no manifest.xml", ...).
    QString problem;
    // What the signature check found: who signed it, or why it was refused (then nothing was opened),
    // or the notice for an unsigned file.
    signing::SignatureCheck signature;

    bool ok() const { return kind != Kind::None; }
    // The operator's error for a file that did not open: the signature's refusal, or "Unable to open
    // firmware file PATH: PROBLEM", PATH as the operator gave it.
    QString errorText(const QString& path) const;
};

// Checks the signature of `path` by `policy`, then opens it; reads the manifest, no image. Never
// throws: a refused signature or a file of neither form gives Kind::None and the reason (the bundles
// log the details).
OpenedFirmware openFirmwareFile(const QString& path, const signing::SignaturePolicy& policy);

// "Invalid system type: the file is for 18/0, this unit is 202/0" for a unit of `unit` that `bundle`
// does not serve.
QString invalidSystemTypeText(const GenericBundle& bundle, const SystemType& unit);
