// The module's single recognize manager, registered with the host's plug-in
// registry for as long as the library is loaded.

#include "plugin/npdfaibmrecognizemanager.h"

#include "npluginmanager.h"

namespace {
const char* const kPluginName = "npdfaibookmark";

struct NPdfAIBMModuleInstance {
    NPdfAIBMModuleInstance()
    {
        NPluginManager::registerPluginInstanceObject(QString::fromLatin1(kPluginName), &manager);
    }
    // The registration goes first, so that the host stops using the manager before
    // it and its remaining tasks are destroyed (unanswered).
    ~NPdfAIBMModuleInstance()
    {
        NPluginManager::unRegisterPluginInstanceObject(QString::fromLatin1(kPluginName));
    }

    NPdfAIBMRecognizeManager manager;
};

NPdfAIBMModuleInstance moduleInstance;
}
