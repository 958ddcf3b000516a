/*
 * Stores the application name; while it is empty, reads take it from QCoreApplication, so a name
 * set earlier wins.
 */
#include "nrt.h"

#include <QCoreApplication>

namespace {
QString& storedName()
{
    static QString name;
    return name;
}
}

const QString& nrt::appName()
{
    QString& name = storedName();
    if (name.isEmpty() && QCoreApplication::instance())
        name = QCoreApplication::applicationName();
    return name;
}

void nrt::setAppName(const QString& name)
{
    storedName() = name;
}
