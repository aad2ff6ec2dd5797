#include "app/mainwindow.h"

#include "log/product.h"

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    setWindowTitle(QString("%1 %2").arg(product::kDisplayName, product::kVersion));
    resize(640, 480);
}
