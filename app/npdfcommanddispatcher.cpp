/*
 * Turns a command line into one handler call and an exit status. Commands and their options are
 * registered first; run() then parses against the pooled options of every command, answers help
 * and version requests itself, picks a command by the first word, and checks that each option
 * typed belongs to it. Only then does it open the log and events files and call the handler with
 * an Invocation that borrows the parser and both streams. Help text is built from the same
 * registered lists, so it follows the order of registration.
 */
#include "npdfcommanddispatcher.h"

#include "ndcinfoc.h"
#include "nxloggerlite.h"

#include <QCommandLineParser>
#include <QFile>

namespace {
const QString logOption = QStringLiteral("log");
const QString verboseOption = QStringLiteral("verbose");
const QString eventsOption = QStringLiteral("events");
const QString helpOption = QStringLiteral("help");
const QString versionOption = QStringLiteral("version");

// The sink opens its file itself and cannot say when that fails.
bool canWrite(const QString& path)
{
    QFile file(path);
    // Append creates a missing file and keeps what an existing one holds, so the check never
    // truncates earlier events.
    return file.open(QIODevice::WriteOnly | QIODevice::Append);
}

// Both spellings are listed because the parser reports an option under the name that was typed, -v
// or --verbose.
QStringList globalOptionNames()
{
    return { logOption, QStringLiteral("v"), verboseOption, eventsOption, helpOption, QStringLiteral("h"), versionOption };
}
}

bool NPdfCommandDispatcher::Invocation::isSet(const QString& option) const
{
    // An Invocation without a parser counts as having no options set.
    return parser && parser->isSet(option);
}

QString NPdfCommandDispatcher::Invocation::value(const QString& option) const
{
    return parser ? parser->value(option) : QString();
}

void NPdfCommandDispatcher::Invocation::error(const QString& message) const
{
    if (err)
        *err << programName() << ": " << message << Qt::endl;
}

void NPdfCommandDispatcher::Invocation::note(const QString& message) const
{
    // Same form and stream as an error; neither touches the exit status, which is what the handler
    // returns.
    error(message);
}

NPdfCommandDispatcher::NPdfCommandDispatcher(QTextStream* out, QTextStream* err)
    : m_out(out)
    , m_err(err)
{
    m_options << QCommandLineOption(logOption, QStringLiteral("Append every log line to FILE."), QStringLiteral("FILE"))
              << QCommandLineOption({ QStringLiteral("v"), verboseOption }, QStringLiteral("Echo every log line on stderr."))
              << QCommandLineOption(eventsOption, QStringLiteral("Write usage events to FILE, one JSON object a line."),
                     QStringLiteral("FILE"))
              << QCommandLineOption({ QStringLiteral("h"), helpOption }, QStringLiteral("Show this help."))
              << QCommandLineOption(versionOption, QStringLiteral("Show the program's version."));
}

QString NPdfCommandDispatcher::programName()
{
    return QStringLiteral("pdf-ai-bookmark");
}

QString NPdfCommandDispatcher::versionText()
{
    return QStringLiteral(NPDFAIBM_VERSION);
}

void NPdfCommandDispatcher::addCommand(const QString& name, const QString& synopsis, const QString& summary,
    const QStringList& options, Handler handler)
{
    // Lookup takes the first match, so a second command of the same name would show in the help
    // but never run.
    m_commands.append({ name, synopsis, summary, options, std::move(handler) });
}

void NPdfCommandDispatcher::setDefaultCommand(const QString& synopsis, const QString& summary,
    const QStringList& options, Handler handler)
{
    // The empty name marks the default command; run() words its option error by it. A second call
    // replaces the first.
    m_default = { QString(), synopsis, summary, options, std::move(handler) };
    m_hasDefault = true;
}

void NPdfCommandDispatcher::addOption(const QCommandLineOption& option)
{
    m_options.append(option);
}

void NPdfCommandDispatcher::addExample(const QString& commandLine, const QString& what)
{
    m_examples.append({ commandLine, what });
}

QString NPdfCommandDispatcher::helpText() const
{
    QString text;
    QTextStream stream(&text);
    stream << "Usage:\n";
    if (m_hasDefault)
        stream << "  " << programName() << ' ' << m_default.synopsis << '\n';
    for (const Command& command : m_commands)
        stream << "  " << programName() << ' ' << command.synopsis << '\n';
    stream << "\nCommands:\n";
    if (m_hasDefault)
        stream << "  " << m_default.summary << '\n';
    // The width pads the name alone and is reset to 0 before the summary. A name needs fewer than
    // 14 characters to leave a gap.
    for (const Command& command : m_commands)
        stream << "  " << qSetFieldWidth(14) << Qt::left << command.name << qSetFieldWidth(0) << command.summary << '\n';
    stream << "\nOptions:\n";
    for (const QCommandLineOption& option : m_options) {
        QStringList names;
        // One letter gets one dash, anything longer two: v and verbose become "-v, --verbose", and
        // log with its value name becomes "--log FILE".
        for (const QString& name : option.names())
            names << (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
        QString left = names.join(QStringLiteral(", "));
        if (!option.valueName().isEmpty())
            left += QLatin1Char(' ') + option.valueName();
        stream << "  " << qSetFieldWidth(20) << Qt::left << left << qSetFieldWidth(0) << ' ' << option.description()
               << '\n';
    }
    if (!m_examples.isEmpty()) {
        stream << "\nExamples:\n";
        for (const auto& example : m_examples)
            stream << "  " << programName() << ' ' << example.first << "\n      " << example.second << '\n';
    }
    stream << "\nExit status: 0 success, 1 processing failed, 2 wrong usage, 3 a file cannot be read or written;\n"
              "with several files the most severe of theirs (3 over 1 over 0). 130, 143 or 129 stopped by SIGINT\n"
              "(Ctrl-C), SIGTERM or SIGHUP, with nothing written for the files not finished.\n";
    return text;
}

int NPdfCommandDispatcher::usageError(const QString& message)
{
    *m_err << programName() << ": " << message << Qt::endl;
    *m_err << "Try '" << programName() << " --help'." << Qt::endl;
    return ExitUsage;
}

bool NPdfCommandDispatcher::setUpGlobalOptions(const QCommandLineParser& parser)
{
    // Echoing is switched on before either file is tried, and a file that fails ends the run
    // before the handler starts.
    if (parser.isSet(verboseOption))
        NxLoggerLite::setEchoToStderr(true);
    if (parser.isSet(logOption) && !NxLoggerLite::setLogFile(parser.value(logOption))) {
        *m_err << programName() << ": cannot write the log file " << parser.value(logOption) << Qt::endl;
        return false;
    }
    if (parser.isSet(eventsOption) && !canWrite(parser.value(eventsOption))) {
        *m_err << programName() << ": cannot write the events file " << parser.value(eventsOption) << Qt::endl;
        return false;
    }
    if (parser.isSet(eventsOption))
        NDcInfoC::enable(parser.value(eventsOption));
    return true;
}

int NPdfCommandDispatcher::run(const QStringList& arguments)
{
    QCommandLineParser parser;
    // Letters after a single dash are separate options: -vh means -v -h.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
    parser.addOptions(m_options);
    // parse() only reports a failure, where process() would print and exit by itself, bypassing
    // the streams and exit statuses used here.
    if (!parser.parse(arguments))
        return usageError(parser.errorText());
    if (parser.isSet(helpOption)) {
        *m_out << helpText();
        m_out->flush();
        return ExitSuccess;
    }
    if (parser.isSet(versionOption)) {
        *m_out << programName() << ' ' << versionText() << Qt::endl;
        return ExitSuccess;
    }
    QStringList positional = parser.positionalArguments();
    if (positional.isEmpty())
        return usageError(QStringLiteral("no command or input file given"));

    // Points into m_commands or at m_default, so neither may change until the handler has
    // returned.
    const Command* command = nullptr;
    for (const Command& candidate : qAsConst(m_commands)) {
        if (candidate.name == positional.first()) {
            command = &candidate;
            // Only a command name is removed. For the default command the first word stays, as its
            // first argument.
            positional.removeFirst();
            break;
        }
    }
    if (!command) {
        if (!m_hasDefault)
            return usageError(QStringLiteral("unknown command '%1'").arg(positional.first()));
        command = &m_default;
    }

    const QStringList globals = globalOptionNames();
    // The parser accepts the options of all commands, so ownership is checked here. A command may
    // list any one alias: if an option is named o and output and the command lists output, typing
    // -o passes too.
    for (const QString& name : parser.optionNames()) {
        if (globals.contains(name))
            continue;
        bool known = false;
        for (const QCommandLineOption& option : qAsConst(m_options)) {
            if (!option.names().contains(name))
                continue;
            for (const QString& alias : option.names())
                known = known || command->options.contains(alias);
        }
        if (!known) {
            const QString dashes = name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--");
            return usageError(command->name.isEmpty()
                    ? QStringLiteral("option %1%2 belongs to another command").arg(dashes, name)
                    : QStringLiteral("option %1%2 is not an option of %3").arg(dashes, name, command->name));
        }
    }

    // Comes after all usage checks, so a wrong command line creates no log or events file.
    if (!setUpGlobalOptions(parser))
        return ExitFileError;

    Invocation invocation;
    invocation.command = command->name;
    invocation.arguments = positional;
    // The parser lives on this stack frame, so a handler must not keep the Invocation beyond its
    // call.
    invocation.parser = &parser;
    invocation.out = m_out;
    invocation.err = m_err;
    const int status = command->handler(invocation);
    // The handler explains its own usage error; only the hint is added here.
    if (status == ExitUsage)
        *m_err << "Try '" << programName() << " --help'." << Qt::endl;
    m_out->flush();
    m_err->flush();
    return status;
}
