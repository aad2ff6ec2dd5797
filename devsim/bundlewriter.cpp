/*
 * Collects images, a changelog and extra members in memory, then writes them with a generated
 * manifest as one zip archive through minizip. The setters and add methods only store copies and
 * return the writer for chaining; checks on the whole wait until write(). That method tests the
 * form's limits, lets collectMembers() settle which members go in, and only then creates the file,
 * manifest first. m_bundles holds the images of each type and subtype, while m_order remembers the
 * order in which those pairs were first named; addSystemType() keeps the two in step.
 */
#include "devsim/bundlewriter.h"

#include <zip.h>

#include <algorithm>
#include <cstdio>

namespace devsim {

namespace {

const char* const kManifestName = "manifest.xml";
constexpr unsigned long kUtf8NameFlag = 0x800; // general purpose bit 11: the name is UTF-8
constexpr unsigned long kVersionMadeBy = 0;

// Makes text fit for both element content and quoted attributes. Each input character is looked at
// once, so the '&' of an inserted entity is not escaped again: "a&b" becomes "a&amp;b". Other
// bytes pass unchanged, so names and texts must already be UTF-8, as the manifest declares.
std::string escapeXml(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Appends one attribute with a leading space, so calls can follow each other directly. Pass false
// for omitWhenEmpty where the attribute must appear even when empty.
void attribute(std::string& out, const char* name, const std::string& value, bool omitWhenEmpty = true) {
    if (omitWhenEmpty && value.empty())
        return;
    out += ' ';
    out += name;
    out += "=\"";
    out += escapeXml(value);
    out += '"';
}

// The loop variable is unsigned on purpose: where char is signed, bytes from 0x80 up would be
// negative and the test would miss them.
bool isAscii(const std::string& s) {
    for (unsigned char c : s) {
        if (c >= 0x80)
            return false;
    }
    return true;
}

// Adds one complete member to the open archive. On failure it sets error and leaves closing the
// archive to the caller.
bool addZipMember(zipFile zip, const std::string& name, const std::vector<uint8_t>& data, bool deflate,
                  std::string& error) {
    zip_fileinfo info{};
    // A fixed date instead of the clock, so the time of the run does not show up in the archive.
    info.tmz_date.tm_year = 2024;
    info.tmz_date.tm_mon = 0; // January
    info.tmz_date.tm_mday = 1;
    const int method = deflate ? Z_DEFLATED : 0;
    const int level = deflate ? Z_DEFAULT_COMPRESSION : 0;
    const unsigned long flags = isAscii(name) ? 0 : kUtf8NameFlag;
    // The negative window size asks zlib for raw deflate data without its own header, which is
    // what zip members hold.
    if (zipOpenNewFileInZip4_64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, method, level, 0,
                                -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, kVersionMadeBy,
                                flags, 0) != ZIP_OK) {
        error = "cannot add member " + name;
        return false;
    }
    // zipWriteInFileInZip takes an unsigned count; write in pieces so any size fits.
    constexpr size_t kPiece = 1u << 20;
    // 2.5 MiB go out as pieces of 1, 1 and 0.5 MiB. Empty data skips the loop and leaves a member
    // of zero bytes.
    for (size_t pos = 0; pos < data.size(); pos += kPiece) {
        const size_t n = std::min(kPiece, data.size() - pos);
        if (zipWriteInFileInZip(zip, data.data() + pos, static_cast<unsigned>(n)) != ZIP_OK) {
            // Ends the half-written member so that the archive can still be closed; the result is
            // ignored because the write error is the one to report.
            zipCloseFileInZip(zip);
            error = "cannot write member " + name;
            return false;
        }
    }
    if (zipCloseFileInZip(zip) != ZIP_OK) {
        error = "cannot finish member " + name;
        return false;
    }
    return true;
}

} // namespace

BundleImage bundleImage(const std::string& name, const std::string& type, uint32_t mediaNum,
                        const std::vector<uint8_t>& data) {
    BundleImage image;
    image.name = name;
    image.type = type;
    image.mediaNum = mediaNum;
    image.data = data;
    return image;
}

BundleWriter::BundleWriter(Form form) : m_form(form) {}

BundleWriter& BundleWriter::setComment(const std::string& comment) {
    m_comment = comment;
    return *this;
}

BundleWriter& BundleWriter::setBundleId(const std::string& bundleId) {
    m_bundleId = bundleId;
    return *this;
}

BundleWriter& BundleWriter::setCompression(Compression compression) {
    m_compression = compression;
    return *this;
}

// The separate flag makes an empty changelog count as present.
BundleWriter& BundleWriter::setChangelog(const std::string& memberName, const std::vector<uint8_t>& text) {
    m_changelogName = memberName;
    m_changelog = text;
    m_hasChangelog = true;
    return *this;
}

// Naming a pair again changes nothing. Each key in m_order has an entry in m_bundles, even if
// without images, and the at() calls in manifest() and collectMembers() rely on that.
BundleWriter& BundleWriter::addSystemType(int32_t systemType, int32_t subtype) {
    const Key key(systemType, subtype);
    if (m_bundles.find(key) == m_bundles.end()) {
        m_bundles[key];
        m_order.push_back(key);
    }
    return *this;
}

BundleWriter& BundleWriter::addImage(int32_t systemType, int32_t subtype, const BundleImage& image) {
    addSystemType(systemType, subtype);
    m_bundles[Key(systemType, subtype)].push_back(image);
    return *this;
}

// For members the generated manifest does not mention; they are written after the images and the
// changelog.
BundleWriter& BundleWriter::addMember(const std::string& name, const std::vector<uint8_t>& data) {
    m_extraMembers.emplace_back(name, data);
    return *this;
}

// The text is used as it is, without escaping. It also switches off the single-device checks in
// write(), so a manifest can disagree with the members.
BundleWriter& BundleWriter::setManifest(const std::string& xml) {
    m_manifestOverridden = true;
    m_manifestOverride = xml;
    return *this;
}

// Takes precedence over setManifest() when the archive is written.
BundleWriter& BundleWriter::omitManifest() {
    m_omitManifest = true;
    return *this;
}

// Two lowercase digits per byte, high half first: 163 becomes "a3". Empty input gives an empty
// string, which makes attribute() leave out hash, file_key and iv.
std::string BundleWriter::toHex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

std::string BundleWriter::manifest() const {
    if (m_manifestOverridden)
        return m_manifestOverride;
    const bool multi = m_form == Form::Multibundle;
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    xml += multi ? "<firmware_multibundle>\n" : "<firmware>\n";
    xml += "  <meta_data>\n    <comment>" + escapeXml(m_comment) + "</comment>\n    <bundle_id>" +
           escapeXml(m_bundleId) + "</bundle_id>\n  </meta_data>\n";

    // Builds one file element for either form; the attributes about encryption and numbering exist
    // in the multibundle only. name and media_num always appear, the latter even when it is 0.
    auto fileElement = [multi](const BundleImage& image, const char* indent) {
        std::string e = indent;
        e += "<file";
        attribute(e, "name", image.name, false);
        attribute(e, "type", image.type);
        attribute(e, "media_num", std::to_string(image.mediaNum), false);
        attribute(e, "invariant_filename_key", image.invariantKey);
        attribute(e, "invariant_filename_value", image.invariantValue);
        attribute(e, "version_id", image.versionId);
        attribute(e, "format", image.format);
        if (multi) {
            attribute(e, "encrypted", image.encrypted ? "true" : "false", false);
            attribute(e, "file_number", std::to_string(image.fileNumber), false);
            attribute(e, "hash", toHex(image.hash));
            attribute(e, "file_key", toHex(image.fileKey));
            attribute(e, "iv", toHex(image.iv));
        }
        return e + "/>\n";
    };

    if (multi) {
        if (m_hasChangelog)
            xml += "  <changelog filename=\"" + escapeXml(m_changelogName) + "\"/>\n";
        for (const Key& key : m_order) {
            xml += "  <bundle device_type=\"" + std::to_string(key.first) + "\" subarch=\"" +
                   std::to_string(key.second) + "\">\n";
            for (const BundleImage& image : m_bundles.at(key))
                xml += fileElement(image, "    ");
            xml += "  </bundle>\n";
        }
        xml += "</firmware_multibundle>\n";
    } else {
        // write() has refused a second device type before it asks for this text, so the first key
        // is the only one. With no system at all the manifest holds just the meta data.
        if (!m_order.empty()) {
            xml += "  <device_constraints>\n    <device_type>" + std::to_string(m_order.front().first) +
                   "</device_type>\n  </device_constraints>\n";
            for (const BundleImage& image : m_bundles.at(m_order.front()))
                xml += fileElement(image, "  ");
        }
        xml += "</firmware>\n";
    }
    return xml;
}

// Lists what goes into the archive besides the manifest: images, changelog, then extra members.
// The pointers refer to data owned by this writer, which must not change while the list is in use.
bool BundleWriter::collectMembers(std::vector<std::pair<std::string, const std::vector<uint8_t>*>>& members,
                                  std::string& error) const {
    auto add = [&](const std::string& name, const std::vector<uint8_t>& data) {
        for (const auto& m : members) {
            if (m.first == name) {
                // The same image may serve several bundles: top.rbf listed for 202/1 and 202/2
                // with equal bytes is stored once. Equal names with different bytes are an error,
                // since a reader could not tell them apart.
                if (*m.second == data)
                    return true;
                error = "two different members named " + name;
                return false;
            }
        }
        members.emplace_back(name, &data);
        return true;
    };
    for (const Key& key : m_order) {
        for (const BundleImage& image : m_bundles.at(key)) {
            // An image with inArchive unset is still described in the manifest, but its data is
            // not stored.
            if (image.inArchive && !add(image.name, image.data))
                return false;
        }
    }
    if (m_hasChangelog && !add(m_changelogName, m_changelog))
        return false;
    for (const auto& extra : m_extraMembers) {
        if (!add(extra.first, extra.second))
            return false;
    }
    return true;
}

// Returns false on failure, with the reason in error unless that is null. Failures found before
// the archive is opened leave an existing file at path untouched; later ones remove it.
bool BundleWriter::write(const std::string& path, std::string* error) const {
    std::string reason;
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        return false;
    };
    if (m_form == Form::Firmware && !m_manifestOverridden) {
        if (m_order.size() > 1)
            return fail("a single-device bundle serves one device type");
        if (!m_order.empty() && m_order.front().second != 0)
            return fail("a single-device bundle has no subtype");
        if (m_hasChangelog)
            return fail("a single-device bundle has no changelog");
    }
    std::vector<std::pair<std::string, const std::vector<uint8_t>*>> members;
    if (!collectMembers(members, reason))
        return fail(reason);

    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    if (!zip)
        return fail("cannot create " + path);
    const bool deflate = m_compression == Compression::Deflate;
    bool ok = true;
    if (!m_omitManifest) {
        const std::string xml = manifest();
        ok = addZipMember(zip, kManifestName, std::vector<uint8_t>(xml.begin(), xml.end()), deflate, reason);
    }
    for (size_t i = 0; ok && i < members.size(); ++i)
        ok = addZipMember(zip, members[i].first, *members[i].second, deflate, reason);
    // zipClose() stands first in the condition so that it runs even after a failed member,
    // releasing the handle. Testing ok second keeps the earlier reason from being overwritten.
    if (zipClose(zip, nullptr) != ZIP_OK && ok) {
        ok = false;
        reason = "cannot finish " + path;
    }
    if (!ok) {
        // Removed after zipClose(), once the file is no longer in use, so that no partial bundle
        // stays behind.
        std::remove(path.c_str());
        return fail(reason);
    }
    return true;
}

} // namespace devsim
