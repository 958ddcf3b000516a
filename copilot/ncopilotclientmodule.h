#ifndef NCOPILOTCLIENTMODULE_H
#define NCOPILOTCLIENTMODULE_H

#include "incopilotrequestchannel.h"

#include <QPointer>

class QLibrary;

// Access to the copilot client library: loads it through the host's library loader,
// resolves its exports, and creates and destroys request channels. Each request proxy
// owns one module object, so each proxy makes its own loading attempt.
class NCopilotClientModule {
public:
    NCopilotClientModule();
    ~NCopilotClientModule();

    // Loads and resolves on the first call; later calls return that first result.
    bool init();
    // A new channel from the library, or null when the library or its export is missing.
    INCopilotRequestChannel* createRequestChannel();
    // Hands a channel made by createRequestChannel back to the library.
    void destroyChannel(INCopilotRequestChannel* channel);

private:
    NCopilotClientModule(const NCopilotClientModule&) = delete;
    NCopilotClientModule& operator=(const NCopilotClientModule&) = delete;

    bool m_attempted = false;
    bool m_ready = false;
    QPointer<QLibrary> m_library;
    CreateCopilotSessionChannelFunc m_createSessionChannel = nullptr;
    CreateCopilotRequestChannelFunc m_createRequestChannel = nullptr;
    DestroyCopilotChannelFunc m_destroyChannel = nullptr;
    GetErrorMessageFunc m_getErrorMessage = nullptr;
    InitErrorMessageResourceFunc m_initErrorMessageResource = nullptr;
};

#endif
