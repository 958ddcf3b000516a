#include "npdfembeddedservice.h"

#include "nwidestring.h"
#include "nxloggerlite.h"

#include "aiserviceserver.h"

#include <QFile>
#include <QUuid>

#include <string>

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
    settings.dataDir.clear();
    // A token of this run only, so that no other process on the machine can use the
    // service; the copilot channel sends it from NCOPILOT_SERVICE_TOKEN.
    settings.token = QUuid::createUuid().toString(QUuid::Id128).toStdString()
        + QUuid::createUuid().toString(QUuid::Id128).toStdString();
    settings.dataDir = QFile::encodeName(m_dataDir).toStdString();
    settings.threads = m_threads;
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
