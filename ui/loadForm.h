#pragma once

class QString;
class QWidget;

// Builds a form of the resource collection with QUiLoader, translated into the installed
// language. The form is a new top-level window without parent, owned by nobody.
QWidget *loadForm(const QString &resourcePath);
