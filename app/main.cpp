/*
 * Starts the run timings, filters Qt's start warning before the application exists, then runs the
 * updater.
 */
#include "app/UpdaterStartup.h"
#include "catalogue/RunTimings.h"

#include <QApplication>

int main(int argc, char **argv)
{
    RunTimings::start();
    UpdaterStartup::leaveOutStartupNoise();
    QApplication application(argc, argv);
    UpdaterStartup startup;
    return startup.run();
}
