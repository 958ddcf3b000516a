#ifndef NPDFPROCESSEND_H
#define NPDFPROCESSEND_H

// The end of the program once its work is done. The kernel frees a process's memory in
// the exit of the last task that uses it, and whoever waits for the process (a shell, a
// script reading its output) waits for that too: tens of megabytes of pages, several
// milliseconds on a busy machine. Here a helper task that shares the memory, but none of
// the descriptors, holds on to it until the process is gone and frees it afterwards.
class NPdfProcessEnd {
public:
    // Ends the process with status, as _exit() does: no destructors, no atexit handlers,
    // nothing flushed. When no helper can be made, the process ends all the same.
    [[noreturn]] static void exitNow(int status);
};

#endif
