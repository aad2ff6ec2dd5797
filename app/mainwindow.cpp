#include "mainwindow.h"

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    setWindowTitle("Tolvek-upgrade 3.2.2");
    resize(640, 480);
}
