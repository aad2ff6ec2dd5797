#pragma once
// One image file listed in a manifest. Field names follow the manifest's attributes.

#include <QByteArray>
#include <QString>

#include <cstdint>

struct FileDescriptor {
    bool encrypted = false;           // "encrypted" (multibundle only)
    QString name;                     // archive member holding the image
    QString type;                     // kind of image: "fpga", "mcu", "webzip", ...
    uint32_t media_num = 0;           // device medium the image goes to
    QString invariant_filename_key;   // settings value to set from this file ("fpga_filename")
    QString invariant_filename_value; // the text that value is set to
    QString version_id;
    QString format;           // image format ("rbf")
    uint32_t file_number = 0; // multibundle only
    QByteArray hash;          // multibundle only, decoded from hexadecimal
    QByteArray file_key;      // multibundle only; key material, never logged
    QByteArray iv;            // multibundle only; key material, never logged
};
