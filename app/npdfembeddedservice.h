#ifndef NPDFEMBEDDEDSERVICE_H
#define NPDFEMBEDDEDSERVICE_H

#include <QString>

#include <memory>

namespace aiservice {
class Server;
}

// The reference AI service run inside pdf-ai-bookmark when no --service is given:
// 127.0.0.1, a free port, a temporary data folder that goes when it stops, and a token
// of its own. Its request lines go to the host logger as "ai-service: ...".
class NPdfEmbeddedService {
public:
    NPdfEmbeddedService();
    ~NPdfEmbeddedService();
    NPdfEmbeddedService(const NPdfEmbeddedService&) = delete;
    NPdfEmbeddedService& operator=(const NPdfEmbeddedService&) = delete;

    bool start(QString* error);
    void stop();
    bool isRunning() const { return bool(m_server); }

    QString baseUrl() const;
    QString token() const; // what every request but an ndc download must carry
    qint64 chunkSize() const;
    QString dataDir() const;

private:
    std::unique_ptr<aiservice::Server> m_server;
};

#endif
