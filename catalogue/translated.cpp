/*
 * Passes context, text and comment straight to QCoreApplication::translate.
 */
#include "translated.h"

#include <QCoreApplication>

QString translated(const char *context, const char *text, const char *comment)
{
    return QCoreApplication::translate(context, text, comment);
}
