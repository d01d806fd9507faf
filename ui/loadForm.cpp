#include "loadForm.h"

#include <QCoreApplication>
#include <QFile>
#include <QUiLoader>
#include <QWidget>

QWidget *loadForm(const QString &resourcePath)
{
    // The forms hold Qt's own widgets only. The loader would load Designer's widget plug-ins
    // from beside Qt's plug-ins as it is made (Qt Quick's, where that is installed), with the
    // libraries they need, for nothing.
    const QStringList pluginPaths = QCoreApplication::libraryPaths();
    QCoreApplication::setLibraryPaths({});
    QUiLoader loader;
    QCoreApplication::setLibraryPaths(pluginPaths);
    QFile file(resourcePath);
    file.open(QIODevice::ReadOnly);
    QWidget *form = loader.load(&file, nullptr);
    file.close();
    return form;
}
