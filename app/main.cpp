#include "npdfcommanddispatcher.h"
#include "npdfembeddedservice.h"
#include "npdfhostapplication.h"
#include "npdfmainjob.h"
#include "npdfofflinecommands.h"

#include "nrt.h"

#include <QTextStream>

#include <csignal>
#include <cstdio>

int main(int argc, char* argv[])
{
    // A reader that goes away (| head) makes a write fail with EPIPE, reported
    // as a write error, instead of killing the program half-way.
    std::signal(SIGPIPE, SIG_IGN);
    NPdfHostApplication application(argc, argv);
    nrt::setAppName(QStringLiteral("pdf-ai-bookmark"));
    // The embedded service's recognition workers are ai-service processes, the program beside
    // this one.
    NPdfEmbeddedService::setWorkerProgram(QCoreApplication::applicationDirPath() + QStringLiteral("/ai-service"));

    QTextStream out(stdout);
    QTextStream err(stderr);
    out.setCodec("UTF-8");
    err.setCodec("UTF-8");

    NPdfCommandDispatcher dispatcher(&out, &err);
    NPdfOfflineCommands::registerCommands(dispatcher);
    NPdfMainJob::registerCommand(dispatcher);
    return dispatcher.run(QCoreApplication::arguments());
}
