#pragma once
// A firmware file (.fw: a zip archive with manifest.xml and the images it lists) as the window and
// the upgrade tasks see it. Nothing here throws: every failure is a result value and a log line.
// An open bundle keeps minizip's current-member state, so one thread reads it at a time.

#include "bundle/bundlemetadata.h"
#include "bundle/bytesource.h"
#include "bundle/filedescriptor.h"
#include "device/systemtype.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>

#include <cstdint>

class GenericBundle {
public:
    virtual ~GenericBundle() = default;

    // Opens the archive and reads its manifest; true on success. Call once per object.
    virtual bool open(const QString& path) = 0;
    // Closes the archive, if open.
    virtual void close() = 0;
    virtual BundleMetaData metaData() const = 0;
    // Number of device bundles in the file.
    virtual int32_t bundleCount() const = 0;
    // The system types the file serves.
    virtual QList<SystemType> systemTypes() const = 0;
    // The images for one system type, in manifest order; empty when the file does not serve it.
    virtual QList<FileDescriptor> files(const SystemType& systemType) const = 0;
    // The member's bytes (name matched case-insensitively; an empty member gives an empty, non-null
    // array), or a null QByteArray when it is missing, unreadable, damaged or of implausible size
    // (each logged at LOG_WARNING).
    virtual QByteArray readFile(const QString& name) = 0;
    // The uncompressed size the archive declares for the member (looked up as readFile does), or
    // -1 when there is no such member. Reads no member data, so it costs no memory; readFile
    // refuses a member whose data does not match this size.
    virtual int64_t declaredSize(const QString& name) = 0;
    // The member as a stream (see ByteSource), checked as readFile checks it while it is read; its
    // reads throw ByteSourceError with `damage` where readFile would give a null array. Null when
    // the member is missing or of implausible size. The default reads the member whole.
    virtual ByteSource source(const QString& name, const QString& damage) {
        (void)damage;
        return ByteSource(readFile(name));
    }
    // The changelog text, or a null QString when there is none.
    virtual QString changelog() = 0;

    // Keeps `holder` (the verified copy a signed file was opened from) as long as the bundle lives,
    // so the images streamed from it at write time are the bytes that were checked.
    void keepWhileOpen(std::shared_ptr<const void> holder) { m_kept = std::move(holder); }

private:
    std::shared_ptr<const void> m_kept;
};
