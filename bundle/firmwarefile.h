#pragma once
// A .fw file opened by the one rule both front ends follow: as a multibundle first, then as a
// single-device bundle.

#include "bundle/genericbundle.h"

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

    bool ok() const { return kind != Kind::None; }
    // The operator's error for a file that did not open: "Unable to open firmware file PATH: PROBLEM",
    // PATH as the operator gave it.
    QString errorText(const QString& path) const;
};

// Opens `path`; reads the manifest, no image. Never throws: a file of neither form gives Kind::None
// and the problem (the bundles log the details).
OpenedFirmware openFirmwareFile(const QString& path);

// "Invalid system type: the file is for 18/0, this unit is 202/0" for a unit of `unit` that `bundle`
// does not serve.
QString invalidSystemTypeText(const GenericBundle& bundle, const SystemType& unit);
