/*
 * Registers the static library's compiled-in updater resources with Qt.
 */
#include "registerUpdaterResources.h"

#include <QtGlobal>

void registerUpdaterResources()
{
    // Q_INIT_RESOURCE must be used outside any namespace, as here.
    Q_INIT_RESOURCE(updater);
}
