#pragma once
// The versions an upgrade moves a unit's media between. For each image of the firmware file, the
// medium's version before is what the station history says the unit's last finished upgrade wrote
// there, else the running firmware's version word as the device gives it (a remote upgrade), else
// unknown; after is the manifest's version_id. Versions compare as dotted numbers, so an upgrade to
// an older version than the history records can be refused before anything is written.
//
// A version word is not a version_id: only a version the history recorded can make an upgrade a
// downgrade, and an unknown version never does.

#include "bundle/filedescriptor.h"

#include <QList>
#include <QMap>
#include <QString>

#include <cstdint>

namespace history {
struct MediumVersion;
}

// Compares two versions part by part, the parts split at dots: two numeric parts as numbers
// ("2.10" is newer than "2.9", "2.01" equals "2.1"), any other pair as text; a missing part counts
// as 0 ("2.1" equals "2.1.0"). Negative when `a` is older than `b`, 0 when equal, positive when newer.
int compareVersions(const QString& a, const QString& b);

// A running firmware's version word as the device gives it: "0x00ca0203".
QString versionWordText(uint32_t word);

// What "unknown" is called wherever a version is shown.
extern const char* const kUnknownVersion;

struct VersionChange {
    QString image; // the archive member
    QString type;
    int medium = 0;
    QString before;        // empty when unknown
    bool recorded = false; // `before` comes from the station history (not a version word)
    QString after;         // the manifest's version_id; empty when it has none

    // The upgrade would take the medium back to an older version than the history records.
    bool older() const;
    // "2.0 -> 2.1", each side "unknown" when not known.
    QString text() const;
};

// Whether any version of `changes` is known; where none is, the versions are not shown at all.
bool versionsKnown(const QList<VersionChange>& changes);
// The changes as one operator line: "fw.bin on medium 1: 2.0 -> 2.1, web.zip on medium 2: ..."; empty
// when no version is known.
QString versionsText(const QList<VersionChange>& changes);

// The changes `images` make, each image's before taken from `recorded` (by medium), else from
// `running` (a version word's text; empty when none).
QList<VersionChange> versionChanges(const QList<FileDescriptor>& images,
                                    const QMap<int, history::MediumVersion>& recorded,
                                    const QString& running = QString());

// The first downgrade among `changes`, in operator words ("fw.bin on medium 1 would go from 2.1 back to 2.0,
// older than the station history records"), or empty when there is none. A front end adds how its
// operator writes it anyway.
QString olderRefusal(const QList<VersionChange>& changes);
