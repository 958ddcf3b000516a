#include "npdfcommanddispatcher.h"
#include "npdfhostapplication.h"
#include "npdfmainjob.h"
#include "npdfofflinecommands.h"

#include "nrt.h"

#include <QTextStream>

#include <cstdio>

int main(int argc, char* argv[])
{
    NPdfHostApplication application(argc, argv);
    nrt::setAppName(QStringLiteral("pdf-ai-bookmark"));

    QTextStream out(stdout);
    QTextStream err(stderr);
    out.setCodec("UTF-8");
    err.setCodec("UTF-8");

    NPdfCommandDispatcher dispatcher(&out, &err);
    NPdfOfflineCommands::registerCommands(dispatcher);
    NPdfMainJob::registerCommand(dispatcher);
    return dispatcher.run(QCoreApplication::arguments());
}
