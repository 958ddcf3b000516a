#ifndef NCOPILOTJSONWRITER_H
#define NCOPILOTJSONWRITER_H

#include <QByteArray>
#include <QJsonObject>

// Writes a request body as QJsonDocument::toJson(QJsonDocument::Compact) does, byte for
// byte, but takes long plain strings (an upload part's Base64 text) in one conversion
// instead of one character at a time.
class NCopilotJsonWriter {
public:
    static QByteArray write(const QJsonObject& object);
    // The same into out, in place of what it held, in the memory it already has.
    static void write(const QJsonObject& object, QByteArray& out);
};

#endif
