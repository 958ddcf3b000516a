/*
 * Starts the ai-service program as a child process, gives it a PDF that takes very long to
 * recognise, and sends SIGTERM while the request waits. The address and data folder come from the
 * service's first output line, so the test has to read that before it can connect. The format
 * request runs on a second thread, which leaves the main thread free to note the worker processes,
 * send the signal and check what remains. Workers are found and followed through /proc, which ties
 * the test to Linux.
 */
#include "serviceclient.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QtTest>

#include <csignal>
#include <future>
#include <string>
#include <vector>

// ai-service as a program: SIGTERM in the middle of a recognition ends it within the time a
// service manager waits before it kills, with its workers and its temporary folder.
class TestAiServiceProcess : public QObject {
    Q_OBJECT
private slots:
    void stopSignalDuringARecognitionEndsEverything();

private:
    // Each form draws the next one twice: 2^depth drawings from a few kilobytes, which keeps
    // a worker busy until its time limit.
    static QByteArray formTreePdf(int depth);
    static std::vector<int> childrenOf(qint64 pid);
};

// Objects 1 to 4 are catalog, page tree, page and page content, the forms follow from 5, and the
// font comes last. With depth 40 the forms are 5 to 44 and the font is 45. Every form but the last
// draws its successor twice, so 1 + 2 + 4 + ... + 2^39 forms are drawn. A depth below 1 would make
// object 5, which the page draws, the font.
QByteArray TestAiServiceProcess::formTreePdf(int depth)
{
    auto stream = [](const QByteArray& dictionary, const QByteArray& data) {
        return "<< " + dictionary + " /Length " + QByteArray::number(data.size()) + " >>\nstream\n" + data
            + "\nendstream";
    };
    std::vector<QByteArray> objects {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /XObject << /X 5 0 R >> "
        ">> >>",
        stream("", "/X Do"),
    };
    for (int level = 0; level < depth; ++level) {
        const QByteArray next = QByteArray::number(6 + level);
        const bool last = level + 1 == depth;
        objects.push_back(stream("/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << "
                                     + (last ? "/Font << /F1 " + next + " 0 R >>" : "/XObject << /X " + next + " 0 R >>")
                                     + " >>",
                                 last ? "BT /F1 1 Tf (x) Tj ET" : "/X Do /X Do"));
    }
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    QByteArray out = "%PDF-1.7\n";
    std::vector<int> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(out.size());
        out += QByteArray::number(int(i + 1)) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const int xref = out.size();
    out += "xref\n0 " + QByteArray::number(int(objects.size() + 1)) + "\n0000000000 65535 f \n";
    // A cross-reference entry has a fixed length of 20 bytes, hence the padding and the space
    // before the newline: object 1, right after the 9-byte header, gets 0000000009.
    for (int offset : offsets)
        out += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    out += "trailer\n<< /Size " + QByteArray::number(int(objects.size() + 1)) + " /Root 1 0 R >>\nstartxref\n"
        + QByteArray::number(xref) + "\n%%EOF\n";
    return out;
}

std::vector<int> TestAiServiceProcess::childrenOf(qint64 pid)
{
    std::vector<int> children;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        // The command name stands in parentheses and may itself hold spaces or parentheses, so
        // fields are counted from the last ')': "812 (a) b) S 700 ..." gives state S and parent
        // 700.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields[0] != "Z" && fields[1].toLongLong() == pid)
            children.push_back(entry.toInt());
    }
    return children;
}

void TestAiServiceProcess::stopSignalDuringARecognitionEndsEverything()
{
    QProcess service;
    service.setProgram(QStringLiteral(AI_SERVICE_PROGRAM));
    service.setArguments({ QStringLiteral("--workers"), QStringLiteral("1"), QStringLiteral("--threads"),
                           QStringLiteral("1"), QStringLiteral("--max-seconds"), QStringLiteral("600") });
    service.start();
    QVERIFY(service.waitForStarted(10000));
    QByteArray banner;
    while (!banner.contains('\n') && service.waitForReadyRead(20000))
        banner += service.readAllStandardOutput();
    // "ai-service listening on http://127.0.0.1:PORT (port PORT, data in DIR)"
    const int portAt = banner.indexOf("(port ") + 6;
    const int port = banner.mid(portAt, banner.indexOf(',', portAt) - portAt).toInt();
    const int dataAt = banner.indexOf("data in ") + 8;
    const QString dataDir = QString::fromLocal8Bit(banner.mid(dataAt, banner.indexOf(')', dataAt) - dataAt));
    QVERIFY2(port > 0 && QFileInfo(dataDir).isDir(), banner.constData());

    ServiceClient client(QStringLiteral("127.0.0.1"), port);
    const QString fileId = client.upload(QStringLiteral("tree.pdf"), formTreePdf(40)).fileId;
    QVERIFY(!fileId.isEmpty());
    // The future's destructor waits for the thread, and it is declared after client, so the
    // captured reference stays valid.
    std::future<ServiceClient::Reply> waiting = std::async(std::launch::async, [&client, fileId] {
        return client.format(fileId);
    });
    QTRY_VERIFY_WITH_TIMEOUT(!childrenOf(service.processId()).empty(), 20000);
    // Noted before the signal: once the service has ended, its children get another parent and
    // childrenOf no longer finds them.
    const std::vector<int> workers = childrenOf(service.processId());

    QCOMPARE(::kill(pid_t(service.processId()), SIGTERM), 0);
    QVERIFY2(service.waitForFinished(5000), "still running 5 s after SIGTERM");
    // A process that SIGTERM kills outright counts as CrashExit, so this asks for a shutdown the
    // service carried out itself.
    QCOMPARE(service.exitStatus(), QProcess::NormalExit);
    QCOMPARE(service.exitCode(), 0);
    QVERIFY(!QFileInfo::exists(dataDir));
    // The waiting request is told, or sees the connection end; never a result.
    const ServiceClient::Reply reply = waiting.get();
    QVERIFY2(reply.status == 503 || reply.status == 0, reply.raw.constData());
    // A worker that has ended but is not yet reaped keeps its /proc folder, but its exe link no
    // longer resolves, so it counts as gone.
    for (int worker : workers)
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(QStringLiteral("/proc/%1/exe").arg(worker)), 10000);
}

QTEST_GUILESS_MAIN(TestAiServiceProcess)
#include "tst_aiserviceprocess.moc"
