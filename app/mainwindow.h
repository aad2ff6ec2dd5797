#pragma once

#include <QMainWindow>

// The operator's window. For now a plain frame carrying the product name and version.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
};
