#pragma once
// Steps the upgrade tasks share.

#include "genericbundle.h"

#include <QByteArray>
#include <QList>

// Whether the bundle offers exactly this (system type, subtype) pair.
bool bundleServes(GenericBundle& bundle, const SystemType& systemType);

// Reads every listed image out of the bundle before anything goes to the device, so that a file the
// manifest lists but the archive lacks (or cannot deliver) stops the upgrade with nothing written,
// instead of reaching the device as an empty image. Throws std::runtime_error naming the file.
QList<QByteArray> readAllImages(GenericBundle& bundle, const QList<FileDescriptor>& files);
