#ifndef NPDFCOMMANDDISPATCHER_H
#define NPDFCOMMANDDISPATCHER_H

#include <QCommandLineOption>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTextStream>

#include <functional>

class QCommandLineParser;

// Parses the command line of pdf-ai-bookmark, sets up logging and usage events as
// the global options ask, and hands the rest to the command named first (or to the
// default command when the first word names none).
class NPdfCommandDispatcher {
public:
    enum ExitStatus {
        ExitSuccess = 0,
        ExitFailed = 1, // the processing failed
        ExitUsage = 2, // wrong command line
        ExitFileError = 3, // a file cannot be read or written
    };

    struct Invocation {
        QString command;
        QStringList arguments; // positional arguments after the command name
        const QCommandLineParser* parser = nullptr;
        QTextStream* out = nullptr;
        QTextStream* err = nullptr;

        bool isSet(const QString& option) const;
        QString value(const QString& option) const;
        // Writes "pdf-ai-bookmark: message" to err.
        void error(const QString& message) const;
        void note(const QString& message) const;
    };
    using Handler = std::function<int(const Invocation&)>;

    NPdfCommandDispatcher(QTextStream* out, QTextStream* err);

    // options: names of the command's own options (added with addOption).
    void addCommand(const QString& name, const QString& synopsis, const QString& summary,
        const QStringList& options, Handler handler);
    void setDefaultCommand(const QString& synopsis, const QString& summary, const QStringList& options,
        Handler handler);
    void addOption(const QCommandLineOption& option);
    // A command line for the help's examples (without the program name) and what it does.
    void addExample(const QString& commandLine, const QString& what);

    // arguments[0] is the program name.
    int run(const QStringList& arguments);
    QString helpText() const;

    static QString programName();
    static QString versionText();

private:
    struct Command {
        QString name;
        QString synopsis;
        QString summary;
        QStringList options;
        Handler handler;
    };

    int usageError(const QString& message);
    bool setUpGlobalOptions(const QCommandLineParser& parser);

    QTextStream* m_out;
    QTextStream* m_err;
    QList<Command> m_commands;
    Command m_default;
    bool m_hasDefault = false;
    QList<QCommandLineOption> m_options;
    QList<QPair<QString, QString>> m_examples;
};

#endif
