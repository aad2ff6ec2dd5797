#pragma once
// A model's settings fields described for presentation: key, label and type descriptor.

#include <QList>
#include <QString>

#include <cstdint>

struct SettingsField {
    QString key;   // value name in DeviceSettings ("device_id")
    QString label; // caption ("Device ID")
    QString type;  // type name, optionally with colon-separated parameters ("hex32", "int:1:8")
    int32_t flag = 0;
};

class DeviceSettingsScheme {
public:
    virtual ~DeviceSettingsScheme() = default;

    void clear() { m_fields.clear(); }
    // Appends a copy; duplicate keys are allowed.
    void addField(const SettingsField& field) { m_fields.append(field); }
    // The first field with exactly this key, or an empty field with flag 0.
    SettingsField field(const QString& key) const;
    QList<QString> keys() const;

private:
    QList<SettingsField> m_fields;
};
