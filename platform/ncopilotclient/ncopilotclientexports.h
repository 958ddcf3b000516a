#ifndef NCOPILOTCLIENTEXPORTS_H
#define NCOPILOTCLIENTEXPORTS_H

// Exports of the copilot client library beyond the five the module resolves.
// They are for the host program only (progress display, tests); the module
// neither resolves nor needs them. Resolve them by name with QLibrary on the
// library object that NLibraries keeps for "ncopilotclient".

extern "C" {

// One report about one call. The pointers are valid only during the observer call.
struct NCopilotTransferProgress {
    const char* callId; // UTF-8: the id asyncCall returned for the call
    const char* apiPath; // UTF-8: the envelope's "api_path"
    long long bytesSent; // bytes of the request body sent so far
    long long bytesTotal; // size of the request body
    int done; // 1 on the last report of a call (answered or failed), else 0
    int errorCode; // with done: 0 on success, else the "error_code" the receiver gets
};

// Called in the thread of the channel that carries the call: once when the call
// starts, as its body goes out, and once with done = 1. A call that is aborted
// because its channel was destroyed reports nothing more. An observer must return
// quickly and must not destroy channels.
typedef void (*NCopilotTransferObserver)(const NCopilotTransferProgress* progress, void* userData);

// "NCopilotSetTransferObserver": installs the one observer of the process
// (null removes it). Calls that are running keep reporting to the new one.
typedef void (*NCopilotSetTransferObserverFunc)(NCopilotTransferObserver observer, void* userData);

// "NCopilotNotifyFpcEntryConfigChanged": calls, in each channel's thread, every
// callback registered with registerFpcEntryConfigCallback whose context still exists.
typedef void (*NCopilotNotifyFpcEntryConfigChangedFunc)();
}

#endif
