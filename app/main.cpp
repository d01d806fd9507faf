#include "app/UpdaterStartup.h"

#include <QApplication>

int main(int argc, char **argv)
{
    UpdaterStartup::leaveOutStartupNoise();
    QApplication application(argc, argv);
    UpdaterStartup startup;
    return startup.run();
}
