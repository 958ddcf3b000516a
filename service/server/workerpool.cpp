#include "workerpool.h"

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <pthread.h>
#include <sched.h>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace aiservice {

namespace {

std::string mebibytes(int64_t bytes)
{
    return std::to_string(bytes >> 20) + " MiB";
}

// The line "ok PAGES BLOCKS HEADINGS NDC_BYTES FORMATTING_BYTES\n" that a worker's results
// follow: the ndc document, then the formatting data.
struct ResultsHead {
    size_t lineEnd = 0; // the line's '\n'
    size_t pages = 0, blocks = 0, headings = 0;
    size_t ndcBytes = 0, formattingBytes = 0;
    size_t answerSize() const { return lineEnd + 1 + ndcBytes + formattingBytes; }
};

// False until the whole line is in, and for any other answer and results larger than a
// worker's memory could have held.
bool readResultsHead(const std::string& output, int64_t limit, ResultsHead* head)
{
    const size_t end = output.find('\n');
    if (end == std::string::npos || output.compare(0, 3, "ok ") != 0)
        return false;
    std::istringstream line(output.substr(0, end));
    std::string word;
    int64_t ndcBytes = -1, formattingBytes = -1;
    line >> word >> head->pages >> head->blocks >> head->headings >> ndcBytes >> formattingBytes;
    if (!line || ndcBytes < 0 || formattingBytes < 0 || ndcBytes > limit || formattingBytes > limit - ndcBytes)
        return false;
    head->lineEnd = end;
    head->ndcBytes = size_t(ndcBytes);
    head->formattingBytes = size_t(formattingBytes);
    return true;
}

// The results of an answer that holds all of them.
void takeResults(const std::string& output, const ResultsHead& head, Recognizer::Result* result)
{
    result->pageCount = head.pages;
    result->blockCount = head.blocks;
    result->headingCount = head.headings;
    result->ndc.assign(output, head.lineEnd + 1, head.ndcBytes);
    result->formattingData.assign(output, head.lineEnd + 1 + head.ndcBytes, head.formattingBytes);
}

// What a worker process is started with; the child reads it before its exec.
struct ChildSetup {
    char** argv = nullptr;
    rlim_t memory = 0;
    rlim_t seconds = 0;
    int input = -1; // standard input, or /dev/null when -1
    int output = -1; // standard output
};

// In the child, up to its exec: only system calls, as the parent has other threads (and,
// started with the parent's memory, nothing may be changed in it).
[[noreturn]] void becomeWorker(const ChildSetup& setup)
{
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#ifndef NPDFAIBM_SANITIZED
    // A sanitizer's runtime reserves terabytes of address space for its shadow memory
    // before main(), so a sanitized worker cannot start under this limit at all.
    const rlimit as { setup.memory, setup.memory };
    ::setrlimit(RLIMIT_AS, &as);
#endif
    const rlimit cpu { setup.seconds, setup.seconds + 1 };
    ::setrlimit(RLIMIT_CPU, &cpu);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(setup.input >= 0 ? setup.input : null, STDIN_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::dup2(setup.output, STDOUT_FILENO);
    // The parent's handlers are no business of the worker's, and one run here before the
    // exec would run in the parent's memory.
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
            ::sigaction(signal, &standard, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(setup.argv[0], setup.argv);
    ::_exit(127);
}

// Starts a worker process; its pid, or -1.
pid_t startChild(const ChildSetup& setup)
{
#ifdef NPDFAIBM_SANITIZED
    // The sanitizers' runtimes follow fork(), not a child that shares the memory.
    const pid_t pid = ::fork();
    if (pid == 0)
        becomeWorker(setup);
    return pid;
#else
    // The child shares the parent's memory until its exec, as posix_spawn's does, instead
    // of a copy of the parent's page tables (whose pages the parent would then fault in
    // one by one as it writes to them again). This thread waits meanwhile; with every
    // signal blocked, no handler of the parent runs in the child before it resets them.
    const size_t stackSize = 64 * 1024;
    std::unique_ptr<char[]> stack(new char[stackSize]);
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::clone(
        [](void* argument) -> int { becomeWorker(*static_cast<const ChildSetup*>(argument)); },
        stack.get() + stackSize, CLONE_VM | CLONE_VFORK | SIGCHLD, const_cast<ChildSetup*>(&setup));
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return pid;
#endif
}

} // namespace

WorkerPool::WorkerPool(std::string program, std::vector<std::string> arguments, Limits limits)
    : m_program(std::move(program))
    , m_arguments(std::move(arguments))
    , m_limits(limits)
    , m_readyLeft(m_limits.readyWorkers)
{
}

WorkerPool::~WorkerPool()
{
    stop();
}

ServiceError WorkerPool::recognize(const std::string& pdfPath, Recognizer::Result* result,
                                   const std::atomic<bool>* cancelled)
{
    const ServiceError gone = ServiceError::make(499, errors::ClientGone, "every client waiting for it went away");
    auto isCancelled = [cancelled] { return cancelled && cancelled->load(); };
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        const ServiceError stopping = ServiceError::make(503, errors::Stopping, "the service is shutting down");
        if (m_stopping)
            return stopping;
        if (m_running >= m_limits.workers) {
            if (m_waiting >= m_limits.queueLength)
                return ServiceError::make(503, errors::Busy,
                                          "every recognition worker is busy and " + std::to_string(m_waiting)
                                              + " requests wait already; try again later");
            ++m_waiting;
            m_slotFree.wait(lock, [&] { return m_stopping || isCancelled() || m_running < m_limits.workers; });
            --m_waiting;
            if (m_stopping)
                return stopping;
            if (isCancelled()) {
                m_slotFree.notify_one(); // the wake-up that ended this wait may have been meant for another
                return gone;
            }
        }
        ++m_running;
    }
    const ServiceError error = runWorker(pdfPath, result, cancelled);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_running;
    }
    m_slotFree.notify_one();
    // For the next request.
    prepareWorker();
    return error;
}

bool WorkerPool::spawn(const std::string& pdfPath, Worker* worker)
{
    const bool ahead = pdfPath.empty();
    // A worker started ahead takes its path on standard input once it is asked (see
    // RecognitionWorker), after it has loaded what every recognition needs. The results come
    // after the answer line, with no files to write, read back and remove (each a wait for
    // the file system's journal when the disk is busy).
    std::vector<std::string> args = { m_program, "worker", ahead ? "-" : pdfPath,
                                      "--max-pages", std::to_string(m_limits.maxPages), "--max-decompressed",
                                      std::to_string(m_limits.maxDecompressedBytes) };
    args.insert(args.end(), m_arguments.begin(), m_arguments.end());
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return false;
    // A socket rather than a pipe: a job sent to a worker that has died fails with an
    // error (MSG_NOSIGNAL), not with SIGPIPE.
    int jobFds[2] = { -1, -1 };
    if (ahead && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, jobFds) != 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return false;
    }
    ChildSetup setup;
    setup.argv = argv.data();
    setup.memory = rlim_t(m_limits.maxMemoryBytes);
    setup.seconds = rlim_t(m_limits.maxSeconds);
    setup.input = ahead ? jobFds[1] : -1;
    setup.output = pipeFds[1];
    const pid_t pid = startChild(setup);
    ::close(pipeFds[1]);
    if (ahead)
        ::close(jobFds[1]);
    if (pid > 0)
        ::setpgid(pid, pid); // also here, so that a kill of the group cannot come before the child's own call
    if (pid < 0) {
        ::close(pipeFds[0]);
        if (ahead)
            ::close(jobFds[0]);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pids.insert(pid);
    }
    worker->pid = pid;
    worker->answerFd = pipeFds[0];
    worker->jobFd = ahead ? jobFds[0] : -1;
    return true;
}

void WorkerPool::reap(Worker& worker)
{
    if (worker.answerFd >= 0)
        ::close(worker.answerFd);
    if (worker.jobFd >= 0)
        ::close(worker.jobFd);
    if (worker.pid > 0) {
        ::kill(-worker.pid, SIGKILL);
        ::kill(worker.pid, SIGKILL);
        int status = 0;
        while (::waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pids.erase(worker.pid);
    }
    worker = Worker();
}

bool WorkerPool::handOver(Worker& worker, const std::string& pdfPath, ServiceError* error)
{
    // A worker that could not load its model has answered so and ended; every job would
    // get the same answer.
    int status = 0;
    pid_t ended = 0;
    while ((ended = ::waitpid(worker.pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (ended == worker.pid) {
        std::string output;
        char buffer[4096];
        ssize_t got = 0;
        while ((got = ::read(worker.answerFd, buffer, sizeof buffer)) > 0 && output.size() < 65536)
            output.append(buffer, size_t(got));
        worker.pid = -1;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_pids.erase(ended);
        }
        Recognizer::Result unused;
        if (WIFEXITED(status) && output.compare(0, 6, "error ") == 0)
            *error = interpret(status, false, output, &unused);
        reap(worker);
        return false;
    }
    std::string job = pdfPath;
    job.push_back('\0');
    size_t sent = 0;
    while (sent < job.size()) {
        const ssize_t n = ::send(worker.jobFd, job.data() + sent, job.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            reap(worker);
            return false;
        }
        sent += size_t(n);
    }
    ::close(worker.jobFd);
    worker.jobFd = -1;
    return true;
}

void WorkerPool::prepareWorker()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopping || m_ready.pid > 0 || m_readyLeft == 0 || m_readyWanted)
        return;
    m_readyWanted = true;
    if (!m_starter.joinable())
        m_starter = std::thread([this] { runStarter(); });
    m_readyWantedChanged.notify_one();
}

void WorkerPool::runStarter()
{
    // A worker is killed when the thread that forked it ends (PR_SET_PDEATHSIG follows the
    // thread, not the process), and the request threads that ask for the next worker end
    // right after their answer: the workers started ahead are forked here, on a thread
    // that lasts as long as the pool.
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_readyWantedChanged.wait(lock, [this] { return m_stopping || m_readyWanted; });
        if (m_stopping)
            return;
        m_readyWanted = false;
        if (m_ready.pid > 0 || m_readyLeft == 0)
            continue;
        if (m_readyLeft > 0)
            --m_readyLeft;
        lock.unlock();
        Worker worker;
        const bool started = spawn(std::string(), &worker);
        lock.lock();
        if (!started)
            continue;
        if (m_ready.pid <= 0 && !m_stopping) {
            m_ready = worker;
            continue;
        }
        // Stopped, or a request started its own worker meanwhile; this one is not needed.
        lock.unlock();
        reap(worker);
        lock.lock();
    }
}

ServiceError WorkerPool::runWorker(const std::string& pdfPath, Recognizer::Result* result,
                                   const std::atomic<bool>* cancelled)
{
    Worker worker;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::swap(worker, m_ready);
    }
    if (worker.pid > 0) {
        ServiceError error;
        if (!handOver(worker, pdfPath, &error) && error)
            return error;
    }
    if (worker.pid <= 0 && !spawn(pdfPath, &worker))
        return ServiceError::make(500, errors::Internal, "the service cannot start a recognition");
    return await(worker, result, cancelled);
}

ServiceError WorkerPool::await(Worker& worker, Recognizer::Result* result, const std::atomic<bool>* cancelled)
{
    const int pid = worker.pid;
    // The worker's answer is one line, after "ok" followed by the results; read until the
    // answer is whole, the worker closes its end, or time is up.
    std::string output;
    ResultsHead head;
    size_t answerSize = 0; // of a whole "ok" answer, once its line is in
    bool timedOut = false;
    bool gone = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(m_limits.maxSeconds);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        if (cancelled && cancelled->load()) {
            gone = true;
            break;
        }
        // Short waits: a cancellation is seen within a tenth of a second.
        pollfd fd { worker.answerFd, POLLIN, 0 };
        const int ready = ::poll(&fd, 1, int(std::min<int64_t>(left.count(), 100)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0)
            continue;
        char buffer[65536];
        const ssize_t got = ::read(worker.answerFd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        if (output.size() < std::max<size_t>(answerSize, 65536))
            output.append(buffer, size_t(got));
        if (answerSize == 0 && readResultsHead(output, m_limits.maxMemoryBytes, &head))
            answerSize = head.answerSize();
        if (answerSize > 0 && output.size() >= answerSize)
            break;
    }
    ::close(worker.answerFd);
    worker.answerFd = -1;
    if (!timedOut && !gone && answerSize > 0 && output.size() >= answerSize) {
        // Everything is here; the worker ends by itself meanwhile.
        takeResults(output, head, result);
        reapLater(pid);
        return ServiceError();
    }
    if (timedOut || gone) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    bool stopping = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pids.erase(pid);
        stopping = m_stopping;
    }
    if (stopping)
        return ServiceError::make(503, errors::Stopping, "the service is shutting down");
    if (gone)
        return ServiceError::make(499, errors::ClientGone, "every client waiting for it went away");
    return interpret(status, timedOut, output, result);
}

void WorkerPool::reapLater(int pid)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_stopping) {
            m_ending.push_back(pid);
            if (!m_reaper.joinable())
                m_reaper = std::thread([this] { runReaper(); });
            m_endingAdded.notify_one();
            return;
        }
    }
    // Stopping: nobody would wait for it later.
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pids.erase(pid);
}

void WorkerPool::runReaper()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_endingAdded.wait(lock, [this] { return m_stopping || !m_ending.empty(); });
        if (m_ending.empty())
            return; // stopping, and nothing left to wait for
        const int pid = m_ending.back();
        m_ending.pop_back();
        lock.unlock();
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        lock.lock();
        m_pids.erase(pid);
    }
}

ServiceError WorkerPool::interpret(int status, bool timedOut, const std::string& output,
                                   Recognizer::Result* result) const
{
    const std::string seconds = std::to_string(m_limits.maxSeconds) + " s";
    if (timedOut)
        return ServiceError::make(422, errors::TimeLimit,
                                  "the recognition took longer than " + seconds + " (--max-seconds) and was stopped");
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU)
        return ServiceError::make(422, errors::TimeLimit,
                                  "the recognition used more than " + seconds + " of processor time (--max-seconds)");
    std::istringstream line(output);
    std::string word;
    line >> word;
    if (WIFEXITED(status) && word == "error") {
        int httpStatus = 0, code = 0;
        line >> httpStatus >> code;
        std::string message;
        std::getline(line >> std::ws, message);
        if (httpStatus >= 400 && httpStatus < 600 && code > 0)
            return ServiceError::make(httpStatus, code, message);
    }
    ResultsHead head;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && readResultsHead(output, m_limits.maxMemoryBytes, &head)
        && head.answerSize() == output.size()) {
        takeResults(output, head, result);
        return ServiceError();
    }
    const std::string how = WIFSIGNALED(status) ? "was ended by signal " + std::to_string(WTERMSIG(status))
                                                : "ended with status " + std::to_string(WEXITSTATUS(status));
    return ServiceError::make(422, errors::RecognitionCrashed,
                              "the recognition process " + how + " without an answer (it may have needed more than "
                                  + mebibytes(m_limits.maxMemoryBytes) + ", --max-memory); the PDF cannot be "
                                  "recognised");
}

void WorkerPool::stop()
{
    Worker ready;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        for (int pid : m_pids) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
        }
        std::swap(ready, m_ready);
    }
    // The worker that waited for a job has nobody else to wait for it.
    if (ready.pid > 0)
        reap(ready);
    m_slotFree.notify_all();
    m_endingAdded.notify_all();
    m_readyWantedChanged.notify_all();
    if (m_reaper.joinable() && m_reaper.get_id() != std::this_thread::get_id())
        m_reaper.join();
    if (m_starter.joinable() && m_starter.get_id() != std::this_thread::get_id())
        m_starter.join();
}

void WorkerPool::wake()
{
    // Under the lock, so that a waiter between its check and its wait cannot miss it.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_slotFree.notify_all();
}

std::vector<int> WorkerPool::workerPids() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::vector<int>(m_pids.begin(), m_pids.end());
}

int WorkerPool::waiting() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_waiting;
}

} // namespace aiservice
