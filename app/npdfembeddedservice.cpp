#include "npdfembeddedservice.h"

#include "nwidestring.h"
#include "nxloggerlite.h"

#include "aiserviceserver.h"

#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <algorithm>
#include <cstdint>
#include <string>
#include <unistd.h>

namespace {
QString g_workerProgram;
}

void NPdfEmbeddedService::setWorkerProgram(const QString& program)
{
    g_workerProgram = program;
}

NPdfEmbeddedService::NPdfEmbeddedService() = default;

NPdfEmbeddedService::~NPdfEmbeddedService()
{
    stop();
}

bool NPdfEmbeddedService::start(QString* error)
{
    if (m_server)
        return true;
    aiservice::ServerSettings settings;
    settings.listenAddress = "127.0.0.1";
    settings.port = 0;
    // A token of this run only, so that no other process on the machine can use the
    // service; the copilot channel sends it from NCOPILOT_SERVICE_TOKEN.
    settings.token = QUuid::createUuid().toString(QUuid::Id128).toStdString()
        + QUuid::createUuid().toString(QUuid::Id128).toStdString();
    settings.dataDir = QFile::encodeName(m_dataDir).toStdString();
    settings.threads = m_threads;
    // One client, whose requests are short (a recognition holds no handler): the fewest
    // handlers the server takes, rather than one per core, each of which costs the start
    // and the end of the program a little.
    settings.handlerThreads = 4;
    // The data folder is private to this run and removed at its end: nothing in it has to
    // outlive a crash, so its files are not synced to disk.
    settings.syncWrites = false;
    // The service serves this one run: its requests wait as long as the channel lets them.
    settings.waitSeconds = 24 * 3600;
    if (!g_workerProgram.isEmpty()) {
        if (!QFileInfo(g_workerProgram).isExecutable()) {
            if (error)
                *error = QStringLiteral("its recognition program %1 is missing").arg(g_workerProgram);
            return false;
        }
        // A document that breaks the recognition, or takes all memory, ends its worker and
        // not this process; a run given up ends its worker too. The limits are the machine's:
        // the document is the user's own, and may be a long manual.
        settings.workers = std::max(1, m_workers);
        settings.workerProgram = QFile::encodeName(g_workerProgram).toStdString();
        const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
        if (pages > 0 && pageSize > 0)
            settings.maxMemoryBytes = std::max<int64_t>(settings.maxMemoryBytes, int64_t(pages) * pageSize);
        settings.maxSeconds = 24 * 3600;
        settings.readyWorkers = std::max(0, m_expectedRecognitions);
    }
    auto server = std::make_unique<aiservice::Server>(settings);
    server->setLogHook([](const std::string& line) {
        NxLoggerLite::writeInfo(toWideString(QStringLiteral("ai-service")), toWideString(QString::fromStdString(line)));
    });
    std::string message;
    if (!server->start(&message)) {
        if (error)
            *error = QString::fromStdString(message);
        return false;
    }
    m_server = std::move(server);
    return true;
}

void NPdfEmbeddedService::stop()
{
    if (!m_server)
        return;
    m_server->stop();
    m_server.reset();
}

QString NPdfEmbeddedService::token() const
{
    return m_server ? QString::fromStdString(m_server->settings().token) : QString();
}

void NPdfEmbeddedService::abandon()
{
    // The server and its threads stay as they are until the process ends.
    (void)m_server.release();
}

QString NPdfEmbeddedService::baseUrl() const
{
    return m_server ? QString::fromStdString(m_server->baseUrl()) : QString();
}

qint64 NPdfEmbeddedService::chunkSize() const
{
    return m_server ? qint64(m_server->settings().chunkSize) : 0;
}

QString NPdfEmbeddedService::dataDir() const
{
    return m_server ? QString::fromStdString(m_server->dataDir()) : QString();
}
