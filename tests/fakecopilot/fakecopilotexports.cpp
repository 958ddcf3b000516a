// The exports of the fake copilot client library, resolved by name by the module's
// loader and, for "FakeCopilotControl", by the tests. Variants leave one out.

#include "fakecopilotchannel.h"
#include "fakecopilotcontroller.h"

#include <QMetaType>

#define FAKECOPILOT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
// The names the receivers' slot signatures use, as the real library registers them.
const int kArgType = qRegisterMetaType<ncopilot::NCopilotIpcArg>("ncopilot::NCopilotIpcArg");
const int kResultType = qRegisterMetaType<ncopilot::NCopilotIpcResult>("ncopilot::NCopilotIpcResult");
}

FAKECOPILOT_EXPORT void* CreateCopilotSessionChannel()
{
    Q_UNUSED(kArgType)
    Q_UNUSED(kResultType)
    return nullptr;
}

#ifndef FAKECOPILOT_WITHOUT_CREATE_REQUEST_CHANNEL
FAKECOPILOT_EXPORT INCopilotRequestChannel* CreateCopilotRequestChannel()
{
    return FakeCopilotController::instance()->createChannel();
}
#endif

FAKECOPILOT_EXPORT void DestroyCopilotChannel(INCopilotRequestChannel* channel)
{
    FakeCopilotController::instance()->destroyChannel(static_cast<FakeCopilotChannel*>(channel));
}

#ifndef FAKECOPILOT_WITHOUT_GET_ERROR_MESSAGE
FAKECOPILOT_EXPORT const NWChar* GetErrorMessage(int errorCode)
{
    Q_UNUSED(errorCode)
    static const NWChar empty[] = { 0 };
    return empty;
}
#endif

FAKECOPILOT_EXPORT bool InitErrorMessageResource(const NWChar* resourcePath)
{
    Q_UNUSED(resourcePath)
    return true;
}

// The function shares its name with the controller's class, as stat() does with its
// struct; the tests resolve it by this name.
FAKECOPILOT_EXPORT class FakeCopilotControl* FakeCopilotControl()
{
    return FakeCopilotController::instance();
}
