#pragma once

#include <functional>

class MainWindow;

// The program's start-up and shut-down around the event loop: creates the application object,
// empties and opens the log, seeds the random generator, names the application, shows the main
// window and runs until it closes. `afterShow` runs once the window is shown (tests close it there).
int runApplication(int argc, char** argv, const std::function<void(MainWindow&)>& afterShow = {});
