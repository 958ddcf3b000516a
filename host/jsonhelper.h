#ifndef JSONHELPER_H
#define JSONHELPER_H

#include "nvoliteglobal.h"

#include <QJsonObject>
#include <QString>

class NVOLITE_EXPORT JsonHelper {
public:
    // The JSON object the text holds; an empty object when it holds none.
    static QJsonObject convertStringToQJson(const QString& text);
};

#endif
