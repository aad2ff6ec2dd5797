#pragma once
// The images of one upgrade, checked in a bundle before anything goes to the device: each distinct
// member read through once (inflated and its CRC-32 checked, a chunk at a time, nothing kept), and
// only when their declared sizes together stay within a budget. The images are then streamed from
// the archive as they are written. A manifest may
// list one member many times or name members that claim to be huge; both are settled from the
// archive's directory before a byte of image data is inflated.

#include "bundle/genericbundle.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>

// The most image data one upgrade writes.
constexpr uint64_t kMaxBundleImagesBytes = uint64_t(1) << 30;

// The declared sizes of the distinct members that `files` names, added up (names are matched as
// readFile matches them, ignoring ASCII case, so a member listed twice counts once). -1 when one
// of them is missing from the archive.
int64_t declaredImagesSize(GenericBundle& bundle, const QList<FileDescriptor>& files);

struct BundleImages {
    bool ok = false;
    QString error;            // the operator's text when not ok; also logged at LOG_ERROR
    QList<ByteSource> images; // one per listed file, in list order; a repeated member is shared
};

// Reads the images `files` lists. Fails, reading nothing, when a member is missing ("File NAME is
// missing from the firmware file or cannot be read") or the distinct members declare more than
// `budgetBytes` together ("The images of the firmware file add up to N bytes, more than the M an
// upgrade may hold"); fails with the first text when a member cannot be read whole. The sources'
// streams throw ByteSourceError with the first text when a member no longer reads whole.
BundleImages readBundleImages(GenericBundle& bundle, const QList<FileDescriptor>& files,
                              uint64_t budgetBytes = kMaxBundleImagesBytes);
