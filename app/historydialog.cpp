/*
 * Shows the station history's records in a table and writes the same records to a CSV file. The
 * constructor builds the widgets, connects them and loads once; after that, toggling the check box
 * runs reload(), which queries the store again and replaces m_records and the rows together. The
 * export takes m_records, not the table's text, so the file holds what the last reload() read.
 */
#include "app/historydialog.h"

#include "history/historystore.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSaveFile>
#include <QTableWidget>
#include <QVBoxLayout>

HistoryDialog::HistoryDialog(const QString& location, const QString& unit, const QString& address,
                             QWidget* parent)
    : QDialog(parent), m_location(location), m_unit(unit), m_address(address) {
    setObjectName("d_history");
    setWindowTitle(tr("History"));
    auto* layout = new QVBoxLayout(this);
    // With neither value there is nothing to filter by: the box stays unchecked and hidden, and
    // reload() queries without a filter.
    const bool connected = !unit.isEmpty() || !address.isEmpty();
    m_onlyThisUnit = new QCheckBox(unit.isEmpty() ? tr("Only the connected address %1").arg(address)
                                                  : tr("Only the connected unit %1").arg(unit),
                                   this);
    m_onlyThisUnit->setObjectName("c_onlyThisUnit");
    m_onlyThisUnit->setChecked(connected);
    m_onlyThisUnit->setVisible(connected);
    layout->addWidget(m_onlyThisUnit);
    m_table = new QTableWidget(this);
    m_table->setObjectName("t_history");
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    const QStringList columns{tr("Time (UTC)"), tr("Station"), tr("Address"),  tr("Unit"),
                              tr("Operation"),  tr("Outcome"), tr("Versions"), tr("Reason")};
    m_table->setColumnCount(columns.size());
    m_table->setHorizontalHeaderLabels(columns);
    m_table->horizontalHeader()->setStretchLastSection(true);
    layout->addWidget(m_table);
    m_status = new QLabel(this);
    m_status->setObjectName("l_historyStatus");
    layout->addWidget(m_status);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    QPushButton* exportButton = buttons->addButton(tr("Export CSV..."), QDialogButtonBox::ActionRole);
    exportButton->setObjectName("b_exportCsv");
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(exportButton, &QPushButton::clicked, this, &HistoryDialog::exportAsked);
    // Connected only now: setChecked() above would otherwise run reload() before m_table and
    // m_status exist. Hence the explicit first load below.
    connect(m_onlyThisUnit, &QCheckBox::toggled, this, &HistoryDialog::reload);
    resize(900, 420);
    reload();
}

void HistoryDialog::reload() {
    history::Query query;
    if (m_onlyThisUnit->isChecked()) {
        query.unit = m_unit;
        // The address counts only while the unit is unknown: with unit A and address B the query
        // carries A and an empty address.
        query.address = m_unit.isEmpty() ? m_address : QString();
    }
    // Emptied before the try, so that a failed read leaves an empty table beside the error text,
    // not the rows of the previous filter.
    m_records.clear();
    try {
        const history::HistoryStore store(m_location);
        m_records = store.records(query);
        m_status->setText(tr("%n record(s) in %1", nullptr, static_cast<int>(m_records.size()))
                              .arg(history::HistoryStore::shownLocation(m_location)));
    } catch (const history::HistoryError& e) {
        m_status->setText(QString::fromUtf8(e.what()));
    }
    // Drops surplus rows; in those that stay, setItem() deletes the old item and takes ownership
    // of the new one.
    m_table->setRowCount(static_cast<int>(m_records.size()));
    for (int row = 0; row < m_records.size(); ++row) {
        const history::Record& r = m_records.at(row);
        const history::UnitId unit = r.unit();
        QStringList versions;
        // Images without a version are left out: "a" at 1.2 and "b" with none give "a 1.2".
        for (const history::Image& image : r.images)
            if (!image.version.isEmpty())
                versions << image.name + ' ' + image.version;
        // Same order as the column titles in the constructor: a new column needs an entry in both
        // lists. The unit cell prefers the MAC, then the device id, else stays blank.
        const QStringList cells{history::timeText(r.time),
                                r.station,
                                r.address,
                                !unit.mac.isEmpty()        ? unit.mac
                                : !unit.deviceId.isEmpty() ? tr("device id %1").arg(unit.deviceId)
                                                           : QString(),
                                r.operation,
                                r.outcome,
                                versions.join(", "),
                                r.reason};
        for (int column = 0; column < cells.size(); ++column)
            m_table->setItem(row, column, new QTableWidgetItem(cells.at(column)));
    }
    m_table->resizeColumnsToContents();
}

bool HistoryDialog::exportCsv(const QString& path, QString* error) const {
    // QSaveFile replaces the target only in commit(), so a failure before that leaves an existing
    // file as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(history::toCsv(m_records).toUtf8()) < 0 ||
        !file.commit()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}

void HistoryDialog::exportAsked() {
    const QString path = QFileDialog::getSaveFileName(
        this, tr("Export history"), QDir::home().filePath("history.csv"), tr("CSV (*.csv)"));
    // Empty when the operator cancels the file dialog.
    if (path.isEmpty())
        return;
    QString error;
    if (!exportCsv(path, &error))
        QMessageBox::critical(this, tr("Error"), tr("Unable to write %1: %2").arg(path, error));
}
