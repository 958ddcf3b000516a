#ifndef NXLOGGERLITE_H
#define NXLOGGERLITE_H

#include "nvoliteglobal.h"
#include "nwidestring.h"

#include <QString>
#include <functional>

// The host's logger. The host program chooses where the lines go: a file, stderr,
// a handler of its own, or any mix; every line reads "module: message".
class NVOLITE_EXPORT NxLoggerLite {
public:
    static void writeInfo(const NWString& module, const NWString& message);

    // Host side and tests.
    using Handler = std::function<void(const QString& module, const QString& message)>;
    static bool setLogFile(const QString& path);
    static void setEchoToStderr(bool echo);
    // Returns an id for removeHandler.
    static int addHandler(Handler handler);
    // After it returns the handler is called no more and no call of it is still
    // running on another thread.
    static void removeHandler(int id);
};

#endif
