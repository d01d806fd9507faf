#include "app/UpdaterStartup.h"

#include <QApplication>

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    UpdaterStartup startup;
    return startup.run();
}
