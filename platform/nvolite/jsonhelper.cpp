/*
 * Parses text as JSON; invalid text or a top-level array gives an empty object.
 */
#include "jsonhelper.h"

#include <QJsonDocument>

QJsonObject JsonHelper::convertStringToQJson(const QString& text)
{
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    return document.isObject() ? document.object() : QJsonObject();
}
