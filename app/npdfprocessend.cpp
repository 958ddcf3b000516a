#include "npdfprocessend.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef NPDFAIBM_SANITIZED
namespace {

struct Helper {
    int gone; // read end of a pipe whose write end only the process holds
};

// The helper's stack: it runs a handful of system calls and nothing else.
alignas(64) char g_helperStack[16 * 1024];

// System calls only, through syscall(), which keeps no state but errno: the helper shares
// the memory of the process, and the thread state of the thread that made it, so nothing
// else of the C library may run in it.
int runHelper(void* argument)
{
    const int gone = static_cast<const Helper*>(argument)->gone;
    // Every descriptor but the one to wait on goes, so that nothing the process had open
    // (its output, a pipe to a reader, a lock) outlives it in the helper. The process sees
    // its own copy of the "closed" pipe's write end go with them.
    const bool closed = (gone == 0 || ::syscall(SYS_close_range, 0U, unsigned(gone) - 1, 0U) == 0)
        && ::syscall(SYS_close_range, unsigned(gone) + 1, ~0U, 0U) == 0;
    if (closed) {
        // The process's last descriptor closes after the last of its threads let go of the
        // memory; from then on the helper is its only user.
        char byte = 0;
        while (::syscall(SYS_read, gone, &byte, 1) < 0 && errno == EINTR) {
        }
    }
    ::syscall(SYS_exit, 0);
    return 0;
}

}
#endif

void NPdfProcessEnd::exitNow(int status)
{
#ifndef NPDFAIBM_SANITIZED
    // A sanitizer's runtime keeps state per thread that a task made behind its back would
    // share; sanitized builds end the plain way.
    int gone[2] = { -1, -1 };
    int closed[2] = { -1, -1 };
    if (::pipe2(gone, O_CLOEXEC) == 0 && ::pipe2(closed, O_CLOEXEC) == 0) {
        // No signal handler may run in the helper: it starts with every signal blocked.
        sigset_t all, previous;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &previous);
        Helper helper { gone[0] };
        const pid_t pid = ::clone(runHelper, g_helperStack + sizeof g_helperStack, CLONE_VM | SIGCHLD, &helper);
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        ::close(closed[1]);
        if (pid > 0) {
            // Once the helper holds no descriptor of the process any more.
            char byte = 0;
            while (::read(closed[0], &byte, 1) < 0 && errno == EINTR) {
            }
        }
    }
#endif
    ::_exit(status);
}
