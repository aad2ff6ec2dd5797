#pragma once
// How failures print Qt's text and byte types: a QString as quoted text, a QByteArray as its size and
// quoted bytes with the unprintable ones escaped. Without these GoogleTest prints either one as a
// container, element by element. They live in the global namespace, where argument-dependent lookup
// finds them for Qt's types and for containers of them (a QStringList prints as quoted lines).

#include <QByteArray>
#include <QString>

#include <cstdio>
#include <ostream>

inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

inline void PrintTo(const QByteArray& bytes, std::ostream* os) {
    // Enough to see where two images part; a whole firmware image would bury the failure.
    constexpr int kShownBytes = 1024;
    *os << bytes.size() << " bytes \"";
    for (int i = 0; i < bytes.size() && i < kShownBytes; ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            *os << static_cast<char>(c);
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            *os << escaped;
        }
    }
    *os << (bytes.size() > kShownBytes ? "\"..." : "\"");
}
