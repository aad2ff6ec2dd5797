/*
 * Reads the manifest of a single-device firmware file into a device type, the metadata and one
 * flat file list, from which the device and file queries are answered. Image bytes and sizes still
 * come from the archive, so it has to stay open while they are needed. Parsing appends to the file
 * list, which is why an object is opened only once.
 */
#include "bundle/firmwarebundle.h"

#include "bundle/manifestreader.h"

#include "log/log.h"

FirmwareBundle::~FirmwareBundle() {
    close();
}

bool FirmwareBundle::open(const QString& path) {
    // A failed open is not tested here: reading the manifest then reports the missing archive.
    m_archive.open(path);
    const QByteArray data = m_archive.readFile(QStringLiteral("manifest.xml"), ZipArchive::kMaxManifestSize);
    // Covers both a failed read, which gives null, and a manifest of 0 bytes.
    if (data.isEmpty()) {
        logMessage(LOG_ERROR, "Unable to open manifest");
        return false;
    }
    return parseManifest(data);
}

void FirmwareBundle::close() {
    m_archive.close();
}

int32_t FirmwareBundle::bundleCount() const {
    return m_files.isEmpty() ? 0 : 1;
}

QList<SystemType> FirmwareBundle::systemTypes() const {
    QList<SystemType> types;
    // The signed comparison drops 0, which missing or non-numeric text parses to, and values above
    // INT32_MAX: 4294967295 becomes -1.
    if (static_cast<int32_t>(m_deviceType) >= 1)
        types.append(SystemType(static_cast<int32_t>(m_deviceType), 0));
    return types;
}

QList<FileDescriptor> FirmwareBundle::files(const SystemType& systemType) const {
    // Without the test for 0, a system type of 0 would match a manifest that names no device type.
    if (m_deviceType != 0 && static_cast<uint32_t>(systemType.type) == m_deviceType)
        return m_files;
    return {};
}

QByteArray FirmwareBundle::readFile(const QString& name) {
    return m_archive.readFile(name);
}

int64_t FirmwareBundle::declaredSize(const QString& name) {
    return m_archive.declaredSize(name);
}

bool FirmwareBundle::parseManifest(const QByteArray& data) {
    QDomDocument doc;
    if (!manifest::parse(data, doc))
        return false;
    const QDomElement root = doc.firstChildElement(QStringLiteral("firmware"));
    const QDomElement meta = root.firstChildElement(QStringLiteral("meta_data"));
    // A document with another root also ends here, since a null root element has only null
    // children.
    if (meta.isNull()) {
        logMessage(LOG_ERROR, "No meta_data found in manifest");
        return false;
    }
    const QDomElement constraints = root.firstChildElement(QStringLiteral("device_constraints"));
    m_deviceType = manifest::childText(constraints, QStringLiteral("device_type")).toUInt(nullptr, 10);
    m_metaData.comment = manifest::childText(meta, QStringLiteral("comment"));
    m_metaData.bundle_id = manifest::childText(meta, QStringLiteral("bundle_id"));

    const QDomNodeList nodes = root.elementsByTagName(QStringLiteral("file"));
    for (int i = 0; i < nodes.count(); ++i) {
        const QDomNode node = nodes.item(i);
        if (!node.isElement()) {
            logMessage(LOG_WARNING, "Invalid file descriptor node");
            continue;
        }
        m_files.append(manifest::readFileDescriptor(node.toElement(), false));
    }
    return true;
}
