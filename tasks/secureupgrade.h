#pragma once
// One secure bootloader upgrade, worked out before the first file is announced: the images in the
// order they are streamed and the first reason the upgrade cannot go ahead. SecureBootloaderTask
// streams these files; the dry run describes them. Both build them here, so they cannot differ.

#include "bundle/filedescriptor.h"
#include "bundle/genericbundle.h"
#include "device/systemtype.h"

#include <QByteArray>
#include <QList>
#include <QString>

// Secure bootloaders take images in blocks of this many bytes only.
constexpr int kSecureBlockBytes = 512;

struct SecureStep {
    FileDescriptor file;
    QByteArray bytes;
    QString problem; // why it cannot be streamed; empty when it can
};

struct SecureUpgrade {
    QList<SecureStep> files;
    QString reason; // the first reason it cannot go ahead; empty when it can

    bool canGoAhead() const { return reason.isEmpty(); }
};

// Reads the bundle's images for `systemType`; talks to no device. A bundle for another device,
// unreadable images and an image that is not whole blocks end up in `reason`.
SecureUpgrade buildSecureUpgrade(GenericBundle& bundle, const SystemType& systemType);
