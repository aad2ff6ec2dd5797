#pragma once

#include "station/stationconfig.h"

#include <QString>

#include <functional>

class MainWindow;

// How the window is started.
struct WindowStart {
    // Where the log and the copies of units' settings go; empty: the working folder.
    QString outputFolder;
    // The station file as read (its defaults when there is none).
    station::StationConfig station;
};

// The program: answers --help and --version without a window (and without a display), otherwise
// creates the application object and runs the window until it closes. Returns the exit status.
int runApplication(int argc, char** argv);

// Everything after the application object exists: sets the log level, empties and opens the log,
// seeds the random generator, names the application, shows the main window and runs the event loop
// until it closes, destroys the window and logs "Exiting: %d". `afterShow` runs once the window is
// shown (tests drive it from there). Returns the event loop's code.
int runMainWindow(const std::function<void(MainWindow&)>& afterShow = {}, const WindowStart& start = {});
