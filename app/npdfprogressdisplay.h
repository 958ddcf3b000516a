#ifndef NPDFPROGRESSDISPLAY_H
#define NPDFPROGRESSDISPLAY_H

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdio>

class NPdfRecognitionRun;
class QTimer;

// Shows the main job's progress on stderr: on a terminal one line, redrawn in
// place, with the stage of every running file; elsewhere one plain line per stage
// and upload part, so that logs stay readable. Quiet shows nothing. Messages and
// summaries go through here too, so that they never land in the middle of the
// progress line.
class NPdfProgressDisplay : public QObject {
    Q_OBJECT
public:
    enum Mode { Quiet, Plain, Terminal };

    NPdfProgressDisplay(Mode mode, std::FILE* progress, std::FILE* summary, QObject* parent = nullptr);
    ~NPdfProgressDisplay() override;

    // Terminal when the stream is one, Plain otherwise; Quiet when asked.
    static Mode modeFor(std::FILE* stream, bool quiet);
    Mode mode() const { return m_mode; }

    void addRun(NPdfRecognitionRun* run);
    // A line on the summary stream (suppressed when quiet).
    void summary(const QString& line);
    // A line on stderr, shown whatever the mode.
    void error(const QString& line);
    // Clears the progress line for good.
    void finish();

private:
    void onProgressed(NPdfRecognitionRun* run, bool stageChanged);
    void redraw();
    void clearLine();
    int terminalWidth() const;
    static QString nameOf(const NPdfRecognitionRun* run);

    Mode m_mode;
    std::FILE* m_progress;
    std::FILE* m_summary;
    QList<QPointer<NPdfRecognitionRun>> m_runs;
    QTimer* m_timer = nullptr;
    QHash<int, int> m_partsShown; // run id: upload parts already shown
    bool m_lineShown = false;
};

#endif
