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

    bool ok() const { return kind != Kind::None; }
};

// Opens `path`; reads the manifest, no image. Never throws: a file of neither form gives Kind::None
// (the reasons are logged by the bundles).
OpenedFirmware openFirmwareFile(const QString& path);
