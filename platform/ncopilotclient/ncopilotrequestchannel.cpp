#include "ncopilotrequestchannel.h"

#include "ncopilotanswer.h"
#include "ncopilotconnectionpool.h"
#include "ncopilothttpcall.h"
#include "ncopilothttprequest.h"
#include "ncopilotjsonwriter.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QThread>
#include <QUrl>
#include <QUuid>

#include <algorithm>

namespace {

const char kDefaultServiceUrl[] = "http://127.0.0.1:8720";
// Generous: a format recognition of a long document may take minutes.
const int kDefaultTimeoutMs = 10 * 60 * 1000;

QString serviceBaseUrl()
{
    QString url = qEnvironmentVariable("NCOPILOT_SERVICE_URL").trimmed();
    if (url.isEmpty())
        url = QLatin1String(kDefaultServiceUrl);
    while (url.endsWith(QLatin1Char('/')))
        url.chop(1);
    return url;
}

// This process's credentials towards the service: the service's token where it has one
// (NCOPILOT_SERVICE_TOKEN, read on every call like the URL), and a client id of its own that
// keeps the service from matching this process's uploads to anyone else's.
void addCredentials(NCopilotHttpRequest* request)
{
    static const QByteArray clientId = QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    request->setHeader(QByteArrayLiteral("X-Client-Id"), clientId);
    const QByteArray token = qgetenv("NCOPILOT_SERVICE_TOKEN").trimmed();
    const bool clean = std::all_of(token.begin(), token.end(), [](char c) { return c > 0x20 && c < 0x7f; });
    if (!token.isEmpty() && clean)
        request->setHeader(QByteArrayLiteral("Authorization"), QByteArrayLiteral("Bearer ") + token);
}

// Headers that frame the message or manage the connection are the channel's own.
bool isFramingHeader(const QString& name)
{
    static const QStringList names = { QStringLiteral("host"), QStringLiteral("content-length"),
        QStringLiteral("transfer-encoding"), QStringLiteral("connection") };
    return names.contains(name.toLower());
}

// From this size on, the memory of a request body is kept for the next one.
const int kReusedBodyBytes = 256 * 1024;

// An answer is one JSON object: formatting data of a long document stays far below.
const qint64 kDefaultMaxAnswerBytes = 16 * 1024 * 1024;

qint64 maxAnswerBytes()
{
    bool ok = false;
    const qint64 limit = qEnvironmentVariable("NCOPILOT_MAX_ANSWER_BYTES").toLongLong(&ok);
    return ok && limit > 0 ? limit : kDefaultMaxAnswerBytes;
}

int transportTimeoutMs()
{
    bool ok = false;
    const int timeout = qEnvironmentVariableIntValue("NCOPILOT_TIMEOUT_MS", &ok);
    return ok && timeout > 0 ? timeout : kDefaultTimeoutMs;
}

// An HTTP token (RFC 7230): what a method or a header name may consist of.
bool isToken(const QString& text)
{
    if (text.isEmpty())
        return false;
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (u <= 0x20 || u >= 0x7f)
            return false;
        if (QByteArrayLiteral("\"(),/:;<=>?@[\\]{}").contains(char(u)))
            return false;
    }
    return true;
}

QJsonObject toJsonObject(const QVariant& value, bool* ok)
{
    *ok = true;
    if (value.userType() == QMetaType::QJsonObject)
        return value.toJsonObject();
    if (value.userType() == QMetaType::QVariantMap)
        return QJsonObject::fromVariantMap(value.toMap());
    *ok = false;
    return QJsonObject();
}

}

// A call checked and turned into what goes on the wire, ready to start in the
// channel's thread. A non-zero failureCode means it is answered with that failure.
struct NCopilotRequestChannel::PreparedCall {
    QString id;
    QString apiPath;
    QPointer<QObject> receiver;
    QByteArray slotName;
    NCopilotHttpRequest request;
    int timeoutMs = 0;
    qint64 maxAnswerBytes = 0;
    int failureCode = 0;
    QString failureMessage;
};

NCopilotRequestChannel::NCopilotRequestChannel(QObject* parent)
    : QObject(parent)
    , m_connections(new NCopilotConnectionPool(this))
    , m_open(std::make_shared<std::atomic_bool>(true))
{
}

NCopilotRequestChannel::~NCopilotRequestChannel()
{
    close();
    const QList<NCopilotHttpCall*> calls = m_calls.values();
    m_calls.clear();
    for (NCopilotHttpCall* call : calls)
        call->abort();
    qDeleteAll(calls);
}

void NCopilotRequestChannel::close()
{
    m_open->store(false);
}

QString NCopilotRequestChannel::asyncCall(const QString& method, QGenericArgument arg, QObject* receiver,
    const QString& slotName)
{
    if (!m_open->load() || method != QLatin1String("copilotIpcCall") || !arg.name() || !arg.data())
        return QString();
    if (QMetaObject::normalizedType(arg.name()) != QByteArrayLiteral("ncopilot::NCopilotIpcArg"))
        return QString();
    if (!receiver || slotName.isEmpty())
        return QString();
    // An answer for a slot that does not exist would vanish without a trace;
    // refusing the call at once tells the caller that nothing will come.
    const QByteArray slot = slotName.toLatin1();
    const QByteArray signature
        = QMetaObject::normalizedSignature(slot + QByteArrayLiteral("(QString,ncopilot::NCopilotIpcResult)"));
    if (receiver->metaObject()->indexOfMethod(signature.constData()) < 0)
        return QString();

    const auto* ipcArg = static_cast<const ncopilot::NCopilotIpcArg*>(arg.data());
    if (ipcArg->method != QLatin1String("__request__"))
        return QString();

    PreparedCall prepared;
    prepared.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    prepared.receiver = receiver;
    prepared.slotName = slot;
    prepared.timeoutMs = transportTimeoutMs();
    prepared.maxAnswerBytes = maxAnswerBytes();

    auto reject = [&prepared](const QString& message) {
        prepared.failureCode = NCopilotAnswer::InvalidRequest;
        prepared.failureMessage = message;
    };

    bool bodyOk = false;
    bool envelopeOk = false;
    const QJsonObject body = toJsonObject(ipcArg->params.value(QStringLiteral("data")), &bodyOk);
    const QJsonObject envelope = toJsonObject(ipcArg->params.value(QStringLiteral("ext")), &envelopeOk);
    prepared.apiPath = envelope.value(QStringLiteral("api_path")).toString();
    QString verb = envelope.value(QStringLiteral("api_method")).toString().trimmed().toUpper();
    if (verb.isEmpty())
        verb = QStringLiteral("POST");
    const QUrl url(serviceBaseUrl() + prepared.apiPath, QUrl::StrictMode);

    if (!bodyOk) {
        reject(QStringLiteral("request not sent: the call has no json object as its \"data\""));
    } else if (!envelopeOk) {
        reject(QStringLiteral("request not sent: the call has no json object as its \"ext\""));
    } else if (!prepared.apiPath.startsWith(QLatin1Char('/'))) {
        reject(QStringLiteral("request not sent: \"api_path\" \"%1\" is not a path").arg(prepared.apiPath));
    } else if (!isToken(verb)) {
        reject(QStringLiteral("request not sent: \"api_method\" \"%1\" is not an http method").arg(verb));
    } else if (!url.isValid() || url.host().isEmpty()
        || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))) {
        reject(QStringLiteral("request not sent: \"%1\" is not an http url of the ai service")
                   .arg(url.toString().isEmpty() ? serviceBaseUrl() + prepared.apiPath : url.toString()));
    } else {
        // Redirects are answers like any other: the caller gets their status.
        prepared.request.url = url;
        const QJsonObject headers = envelope.value(QStringLiteral("api_header")).toObject();
        for (auto it = headers.constBegin(); it != headers.constEnd() && !prepared.failureCode; ++it) {
            const QJsonValue value = it.value();
            const QString text = value.isString() ? value.toString() : value.toVariant().toString();
            // A line break in a name or value would smuggle further headers in.
            if (!isToken(it.key()) || value.isObject() || value.isArray() || text.contains(QLatin1Char('\r'))
                || text.contains(QLatin1Char('\n')))
                reject(QStringLiteral("request not sent: \"api_header\" entry \"%1\" is not a valid http header")
                           .arg(it.key()));
            else if (!isFramingHeader(it.key()))
                prepared.request.setHeader(it.key().toLatin1(), text.toUtf8());
        }
        addCredentials(&prepared.request);
        prepared.request.setHeader(QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json"));
        prepared.request.verb = verb.toLatin1();
        prepared.request.body = writeBody(body);
    }

    const QString id = prepared.id;
    if (QThread::currentThread() == thread())
        startCall(prepared);
    else
        QMetaObject::invokeMethod(this, [this, prepared]() { startCall(prepared); }, Qt::QueuedConnection);
    return id;
}

QByteArray NCopilotRequestChannel::writeBody(const QJsonObject& body)
{
    // Large bodies come one after another (the parts of an upload): each is written into
    // the memory of the one before, which its call has let go of by then, instead of into
    // fresh pages. A small body lets that memory go.
    NCopilotJsonWriter::write(body, m_bodyBuffer);
    if (m_bodyBuffer.size() >= kReusedBodyBytes)
        return m_bodyBuffer;
    const QByteArray small(m_bodyBuffer.constData(), m_bodyBuffer.size());
    m_bodyBuffer = QByteArray();
    return small;
}

void NCopilotRequestChannel::startCall(const PreparedCall& prepared)
{
    if (!m_open->load())
        return;
    auto* call = new NCopilotHttpCall(prepared.id, prepared.apiPath, prepared.receiver, prepared.slotName, this);
    m_calls.insert(prepared.id, call);
    connect(call, &NCopilotHttpCall::finished, this,
        [this, call](const ncopilot::NCopilotIpcResult& result) { onCallFinished(call, result); });
    if (prepared.failureCode)
        call->failLater(prepared.failureCode, prepared.failureMessage);
    else
        call->start(m_connections, prepared.request, prepared.timeoutMs, prepared.maxAnswerBytes);
}

void NCopilotRequestChannel::onCallFinished(NCopilotHttpCall* call, const ncopilot::NCopilotIpcResult& result)
{
    m_calls.remove(call->id());
    call->deleteLater();
    const QPointer<QObject> receiver = call->receiver();
    if (!receiver || !m_open->load())
        return;
    // Posted, not called: the answer always comes from the receiver's own event
    // loop, which also means never inside the asyncCall that started it.
    const std::shared_ptr<std::atomic_bool> open = m_open;
    const QString id = call->id();
    const QByteArray slotName = call->slotName();
    QMetaObject::invokeMethod(
        receiver.data(),
        [open, receiver, slotName, id, result]() {
            if (!open->load() || !receiver)
                return;
            QMetaObject::invokeMethod(receiver.data(), slotName.constData(), Qt::DirectConnection,
                Q_ARG(QString, id), Q_ARG(ncopilot::NCopilotIpcResult, result));
        },
        Qt::QueuedConnection);
}

void NCopilotRequestChannel::registerFpcEntryConfigCallback(QObject* context, std::function<void()> callback)
{
    if (!context || !callback)
        return;
    m_fpcEntryCallbacks.append({ QPointer<QObject>(context), std::move(callback) });
}

void NCopilotRequestChannel::unregisterFpcEntryConfigCallback(QObject* context, std::function<void()> callback)
{
    Q_UNUSED(callback)
    for (int i = m_fpcEntryCallbacks.size() - 1; i >= 0; --i) {
        const QObject* registered = m_fpcEntryCallbacks.at(i).context.data();
        if (registered == context || !registered)
            m_fpcEntryCallbacks.removeAt(i);
    }
}

void NCopilotRequestChannel::notifyFpcEntryConfigChanged()
{
    if (!m_open->load())
        return;
    // A callback may register or unregister; work on a copy.
    const QList<FpcEntryCallback> callbacks = m_fpcEntryCallbacks;
    for (const FpcEntryCallback& entry : callbacks) {
        if (entry.context)
            entry.callback();
    }
}
