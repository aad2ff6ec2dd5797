#pragma once
// Makes .fw firmware files: a zip archive holding manifest.xml and the image files it lists, in
// either manifest form (single-device "firmware" or "firmware_multibundle"). Used by tests of the
// bundle readers, the upgrade tasks and the front ends, and by `tolvek-devsim bundle`.
//
//   devsim::BundleWriter w(devsim::BundleWriter::Form::Multibundle);
//   w.setComment("release 7").setChangelog("changes.txt", bytesOf("fixed things"));
//   devsim::BundleImage fpga = devsim::bundleImage("top.rbf", "fpga", 0, bytes);
//   fpga.format = "rbf";
//   w.addImage(202, 1, fpga);
//   std::string error;
//   if (!w.write("/tmp/x.fw", &error)) ...
//
// Deliberately independent of the reader in bundle/, so that a fault in one is not mirrored by the
// other.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace devsim {

// One image file: the archive member and its manifest "file" element.
struct BundleImage {
    std::string name;           // member name and "name" attribute
    std::vector<uint8_t> data;  // member bytes
    bool inArchive = true;      // false: listed in the manifest only (a missing member)
    std::string type;           // "type": "fpga", "mcu", "webzip", "other", ...
    uint32_t mediaNum = 0;      // "media_num"
    std::string invariantKey;   // "invariant_filename_key", omitted when empty
    std::string invariantValue; // "invariant_filename_value", omitted when empty
    std::string format;         // "format", omitted when empty
    std::string versionId;      // "version_id", omitted when empty
    // Multibundle only: written as "encrypted", "file_number", and lower-case hexadecimal
    // "hash", "file_key" and "iv" (each omitted when empty).
    bool encrypted = false;
    uint32_t fileNumber = 0;
    std::vector<uint8_t> hash;
    std::vector<uint8_t> fileKey;
    std::vector<uint8_t> iv;
};

// The common case in one call: an image of `type` for medium `mediaNum`, stored as member `name`.
BundleImage bundleImage(const std::string& name, const std::string& type, uint32_t mediaNum,
                        const std::vector<uint8_t>& data);

class BundleWriter {
public:
    enum class Form { Firmware, Multibundle };
    enum class Compression { Deflate, Store };

    explicit BundleWriter(Form form = Form::Firmware);

    BundleWriter& setComment(const std::string& comment);
    BundleWriter& setBundleId(const std::string& bundleId);
    BundleWriter& setCompression(Compression compression);

    // Multibundle only: the "changelog" element naming `memberName`, and that member's bytes.
    BundleWriter& setChangelog(const std::string& memberName, const std::vector<uint8_t>& text);

    // Declares a device bundle without adding a file (a single-device bundle's device type).
    BundleWriter& addSystemType(int32_t systemType, int32_t subtype = 0);

    // Adds an image to the bundle of (systemType, subtype), declaring it if needed. The same
    // member may serve several bundles; it is stored once.
    BundleWriter& addImage(int32_t systemType, int32_t subtype, const BundleImage& image);

    // An extra archive member that the manifest does not list.
    BundleWriter& addMember(const std::string& name, const std::vector<uint8_t>& data);

    // Replaces the generated manifest with `xml` verbatim (for malformed-manifest tests).
    BundleWriter& setManifest(const std::string& xml);

    // Leaves manifest.xml out of the archive.
    BundleWriter& omitManifest();

    // The manifest text that write() stores.
    std::string manifest() const;

    // Writes the archive. False, with a reason in `error`, when the bundle is inconsistent (a
    // single-device bundle with more than one device type or a non-zero subtype, a changelog in a
    // single-device bundle, two different members of one name) or the file cannot be written.
    bool write(const std::string& path, std::string* error = nullptr) const;

    // Lower-case hexadecimal text of `bytes`.
    static std::string toHex(const std::vector<uint8_t>& bytes);

private:
    using Key = std::pair<int32_t, int32_t>;

    bool collectMembers(std::vector<std::pair<std::string, const std::vector<uint8_t>*>>& members,
                        std::string& error) const;

    Form m_form;
    Compression m_compression = Compression::Deflate;
    std::string m_comment;
    std::string m_bundleId;
    std::string m_changelogName;
    std::vector<uint8_t> m_changelog;
    bool m_hasChangelog = false;
    std::vector<Key> m_order; // bundles in the order they were declared
    std::map<Key, std::vector<BundleImage>> m_bundles;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> m_extraMembers;
    bool m_manifestOverridden = false;
    std::string m_manifestOverride;
    bool m_omitManifest = false;
};

} // namespace devsim
