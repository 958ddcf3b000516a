/*
 * Loads the copilot client library on first use and hands out request channels through entry
 * points resolved from it by name. Creating or destroying a channel goes through init(), which
 * does its work once and then repeats the stored result. Channels made here go back through
 * destroyChannel(), so the library that created them also frees them.
 */
#include "copilot/ncopilotclientmodule.h"

#include "nlibraries.h"
#include "nwidestring.h"
#include "nxloggerlite.h"

#include <QLibrary>

namespace {
const char* const kAddonName = "ncopilotsdk";
const char* const kLibraryName = "ncopilotclient";

// With "load fail" the logged text reads "function: NCopilotClientModule::init, info: load fail".
void writeInitFailure(const QString& info)
{
    const QString message = QStringLiteral("function: %1, info: %2")
                                .arg(QStringLiteral("NCopilotClientModule::init"), info);
    NxLoggerLite::writeInfo(toWideString(QStringLiteral("NCopilotClientModule")), toWideString(message));
}

template <typename Function>
Function resolveFunction(QLibrary* library, const char* name)
{
    // A missing export gives null, which callers must test. The cast is unchecked, so Function has
    // to match the export's real signature and calling convention.
    return reinterpret_cast<Function>(library->resolve(name));
}
}

NCopilotClientModule::NCopilotClientModule() = default;

NCopilotClientModule::~NCopilotClientModule()
{
    // The library stays loaded and its channels are the proxy's to destroy first.
    m_createSessionChannel = nullptr;
    m_createRequestChannel = nullptr;
    m_destroyChannel = nullptr;
    m_getErrorMessage = nullptr;
    m_initErrorMessageResource = nullptr;
    m_library.clear();
}

bool NCopilotClientModule::init()
{
    if (m_attempted)
        return m_ready;
    // Set before the work starts, so a failed load is final for this object and later calls don't
    // retry it.
    m_attempted = true;

    const QString addon = QString::fromLatin1(kAddonName);
    const QString libraryName = QString::fromLatin1(kLibraryName);
    const QString path = QStringLiteral("./addons/%1").arg(addon);
    if (!NLibraries::getInstance()->loadPluginByDllName(addon, libraryName, path)) {
        writeInitFailure(QStringLiteral("load fail"));
        return m_ready;
    }
    m_library = NLibraries::getInstance()->item(libraryName);
    if (m_library.isNull()) {
        writeInitFailure(QStringLiteral("get nullptr item"));
        return false;
    }
    m_createSessionChannel = resolveFunction<CreateCopilotSessionChannelFunc>(m_library, "CreateCopilotSessionChannel");
    m_destroyChannel = resolveFunction<DestroyCopilotChannelFunc>(m_library, "DestroyCopilotChannel");
    m_getErrorMessage = resolveFunction<GetErrorMessageFunc>(m_library, "GetErrorMessage");
    m_initErrorMessageResource = resolveFunction<InitErrorMessageResourceFunc>(m_library, "InitErrorMessageResource");
    // The request channel export is left out of this test: a library lacking it still counts as
    // ready, and only createRequestChannel() then returns null.
    m_ready = m_createSessionChannel && m_destroyChannel && m_getErrorMessage && m_initErrorMessageResource;
    return m_ready;
}

INCopilotRequestChannel* NCopilotClientModule::createRequestChannel()
{
    if (!init())
        return nullptr;
    if (m_library.isNull())
        return nullptr;
    if (!m_createRequestChannel) {
        // Looked up on demand and again next time when missing.
        m_createRequestChannel = resolveFunction<CreateCopilotRequestChannelFunc>(m_library, "CreateCopilotRequestChannel");
        if (!m_createRequestChannel)
            return nullptr;
    }
    return m_createRequestChannel();
}

void NCopilotClientModule::destroyChannel(INCopilotRequestChannel* channel)
{
    // A true result guarantees that m_destroyChannel was resolved, so the pointer needs no test of
    // its own.
    if (init())
        m_destroyChannel(channel);
}
