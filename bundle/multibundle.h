#pragma once
// A .fw file serving several device types, whose images may be encrypted for the secure
// bootloader: manifest root "firmware_multibundle".
//
//   <firmware_multibundle>
//     <meta_data><comment>..</comment><bundle_id>..</bundle_id></meta_data>
//     <changelog filename="changelog.txt"/>                       (optional)
//     <bundle device_type="202" subarch="1">                      (any depth below the root)
//       <file name=".." type=".." media_num="0" format=".." version_id=".."
//             invariant_filename_key=".." invariant_filename_value=".."
//             encrypted="true" file_number="1" hash="hex" file_key="hex" iv="hex"/>
//     </bundle>
//   </firmware_multibundle>

#include "bundle/genericbundle.h"
#include "bundle/ziparchive.h"

#include <QMap>

class Multibundle : public GenericBundle {
public:
    Multibundle() = default;
    ~Multibundle() override;

    bool open(const QString& path) override;
    void close() override;
    BundleMetaData metaData() const override { return m_metaData; }
    // Number of distinct system types.
    int32_t bundleCount() const override;
    // Ascending: device type, then subtype, as signed numbers.
    QList<SystemType> systemTypes() const override;
    // The files of exactly this (type, subtype); no fallback to another subtype.
    QList<FileDescriptor> files(const SystemType& systemType) const override;
    QByteArray readFile(const QString& name) override;
    int64_t declaredSize(const QString& name) override;
    ByteSource source(const QString& name, const QString& damage) override {
        return m_archive.source(name, damage);
    }
    // The changelog member's text up to its first zero byte, or null when it cannot be read.
    QString changelog() override;

private:
    bool parseManifest(const QByteArray& data);

    BundleMetaData m_metaData;
    QMap<SystemType, QList<FileDescriptor>> m_bundles;
    ZipArchive m_archive;
    QString m_changelogName;
};
