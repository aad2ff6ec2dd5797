#pragma once
// Device > History...: the station history's records in a table, newest first, of the connected unit
// (by default, when one is connected) or of every unit, and their export to a CSV file. The records are
// those `tolvek-upgrade-cli history` prints: the window's, the command line's and every fleet unit's.

#include "history/historyrecord.h"

#include <QDialog>
#include <QList>
#include <QString>

class QCheckBox;
class QLabel;
class QTableWidget;

class HistoryDialog : public QDialog {
    Q_OBJECT
public:
    // `location`: the station's history; `unit` (a MAC or device id) and `address` name the connected
    // unit, empty when none is connected (or who it is is not known yet).
    HistoryDialog(const QString& location, const QString& unit, const QString& address, QWidget* parent);

    // The records the table shows.
    const QList<history::Record>& records() const { return m_records; }
    // Writes them to `path` as CSV; false with the reason in `error`.
    bool exportCsv(const QString& path, QString* error) const;

private:
    // Reads the records again with the filter as the check box says.
    void reload();
    void exportAsked();

    QString m_location, m_unit, m_address;
    QList<history::Record> m_records;
    QCheckBox* m_onlyThisUnit = nullptr;
    QLabel* m_status = nullptr;
    QTableWidget* m_table = nullptr;
};
