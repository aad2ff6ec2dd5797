#pragma once
// A .fw file serving one device type: manifest root "firmware".
//
//   <firmware>
//     <meta_data><comment>..</comment><bundle_id>..</bundle_id></meta_data>
//     <device_constraints><device_type>400</device_type></device_constraints>
//     <file name=".." type=".." media_num="0" invariant_filename_key=".." invariant_filename_value=".."
//           version_id=".." format=".."/>   (any depth below the root)
//   </firmware>

#include "bundle/genericbundle.h"
#include "bundle/ziparchive.h"

class FirmwareBundle : public GenericBundle {
public:
    FirmwareBundle() = default;
    ~FirmwareBundle() override;

    bool open(const QString& path) override;
    void close() override;
    BundleMetaData metaData() const override { return m_metaData; }
    // 1 when the manifest lists at least one file, else 0.
    int32_t bundleCount() const override;
    // [(device type, 0)] when the device type is at least 1 as a signed number, else empty.
    QList<SystemType> systemTypes() const override;
    // All files when the system type (not the subtype) equals a non-zero device type.
    QList<FileDescriptor> files(const SystemType& systemType) const override;
    QByteArray readFile(const QString& name) override;
    int64_t declaredSize(const QString& name) override;
    ByteSource source(const QString& name, const QString& damage) override {
        return m_archive.source(name, damage);
    }
    // Always null: a single-device bundle has no changelog.
    QString changelog() override { return QString(); }

private:
    bool parseManifest(const QByteArray& data);

    BundleMetaData m_metaData;
    QList<FileDescriptor> m_files;
    ZipArchive m_archive;
    uint32_t m_deviceType = 0;
};
