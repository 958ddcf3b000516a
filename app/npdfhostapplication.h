#ifndef NPDFHOSTAPPLICATION_H
#define NPDFHOSTAPPLICATION_H

#include <QCoreApplication>
#include <QHash>

// The application object of pdf-ai-bookmark. Besides being the event loop it knows,
// for every event it delivers on the main thread, which recognition run the
// receiving object works for: the module's objects of one run all descend from
// that run's task, so a task registered here names the run of everything below it.
// The copilot library's transfer reports carry no owner, and this is how a call
// that starts inside a module slot is put down to its run.
class NPdfHostApplication : public QCoreApplication {
    Q_OBJECT
public:
    NPdfHostApplication(int& argc, char** argv);
    ~NPdfHostApplication() override;

    static NPdfHostApplication* hostInstance();

    // Everything below ancestor (ancestor included) works for run. The entry goes
    // when the object is destroyed.
    void addRunObject(QObject* ancestor, int run);
    void removeRunObject(QObject* ancestor);

    // The run whose object receives the event being delivered, or the run named by
    // the innermost RunScope; -1 when none is known.
    int currentRun() const { return m_currentRun; }

    // Names the run of code that does not run from an event, such as the host's own
    // call into the module.
    class RunScope {
    public:
        RunScope(NPdfHostApplication* application, int run);
        ~RunScope();
        RunScope(const RunScope&) = delete;
        RunScope& operator=(const RunScope&) = delete;

    private:
        NPdfHostApplication* m_application;
        int m_previous;
    };

    bool notify(QObject* receiver, QEvent* event) override;

    // Brings up Qt's network access once, as a desktop suite has long done by the time a
    // module asks for it, so that the module's first download does not wait for it.
    void startNetwork();

private:
    int runOf(QObject* receiver) const;

    QHash<const QObject*, int> m_runObjects;
    int m_currentRun = -1;
    bool m_networkStarted = false;
};

#endif
