/*
 * Takes one PDF through upload, format recognition, the ndc fetch, catalog generation and saving,
 * then emits handleResult. Each asynchronous step is started from the slot that receives the
 * previous step's success, and a failure leads to finish(false). m_ended makes slots ignore
 * signals that arrive after the answer, and m_cancelled is tested between steps because stop does
 * not interrupt work under way. Usage events go out only while m_requestId is set, that is, once
 * the recognizer has accepted a request.
 */
#include "plugin/npdfaibmrecognizehandler.h"

#include "aiserver/npdfaibmformatrecognizer.h"
#include "aiserver/npdfaibms3fileuploader.h"
#include "catalog/npdfaibmcataloggenerator.h"
#include "catalog/npdfaibmcatalogresultsaver.h"
#include "catalog/npdfaibmndcfetcher.h"

#include "inpdfdocument.h"
#include "ndcinfoc.h"
#include "npdfaibmhostfunctions.h"
#include "nwidestring.h"

#include <QHash>
#include <QUuid>

namespace {
const char* const kPluginName = "npdfaibookmark";

QString newUuidText()
{
    // Id128 gives 32 hex digits without braces or hyphens.
    return QUuid::createUuid().toString(QUuid::Id128);
}
}

// Both ids are made once per handler, so repeated runs share them and differ in their events only
// by request id.
NPdfAIBMRecognizeHandler::NPdfAIBMRecognizeHandler(QObject* parent)
    : QObject(parent)
    , m_actionId(newUuidText())
    , m_trackId(newUuidText())
{
}

NPdfAIBMRecognizeHandler::~NPdfAIBMRecognizeHandler() = default;

void NPdfAIBMRecognizeHandler::start(INPdfDocument* document)
{
    // State of an earlier run is cleared first. With m_requestId empty, a failure before the new
    // request exists posts no event under the old id.
    m_ended = false;
    m_requestId.clear();
    m_formattingData = QJsonArray();
    m_startTime.invalidate();

    if (!document) {
        // handleResult is emitted inside start here, so receivers must be connected before start
        // is called.
        finishWithLog(QStringLiteral("document object is null"));
        return;
    }

    // The caller owns the returned BSTR: its text is converted first and then freed. It starts as
    // null, which SysFreeString accepts, in case filePath sets nothing.
    BSTR path = nullptr;
    document->filePath(&path);
    m_documentPath = fromWideString(path);
    SysFreeString(path);
    m_document = document;

    // The uploader is created and connected once and reused by later runs; connecting again on
    // each start would deliver every result several times.
    if (!m_uploader) {
        m_uploader = new NPdfAIBMS3FileUploader(this);
        connect(m_uploader, &NPdfAIBMS3FileUploader::uploadFinished, this,
            &NPdfAIBMRecognizeHandler::onUploadFinished);
    }
    // May report its result before it returns (a missing file, for one), in
    // which case the rest of the run happens inside this call.
    m_uploader->upload(m_documentPath);
}

// Marks the run as cancelled and posts the closing events, but emits no handleResult itself. That
// follows when the step in progress reports back and its slot sees the flag. During the upload
// m_requestId is still empty, so no event is posted.
void NPdfAIBMRecognizeHandler::stop(const QString& reason)
{
    m_cancelled = true;
    // A run that has answered already was closed by its own result.
    if (m_ended)
        return;
    reportFinish(false, QStringLiteral("discontinue"), reason);
}

void NPdfAIBMRecognizeHandler::onUploadFinished(int code, const QString& message, const QString& uploadFileId)
{
    if (m_ended)
        return;
    if (m_cancelled) {
        finishWithLog(QStringLiteral("task cancel"));
        return;
    }
    // A code of 0 without a file id also counts as failure, since the recognizer needs the id.
    if (code != 0 || uploadFileId.isEmpty()) {
        finishWithLog(QStringLiteral("upload file result error code : %1, msg: %2").arg(code).arg(message));
        return;
    }

    if (!m_recognizer) {
        m_recognizer = new NPdfAIBMFormatRecognizer(this);
        connect(m_recognizer, &NPdfAIBMFormatRecognizer::recognizeFailed, this,
            &NPdfAIBMRecognizeHandler::onFormatRecognizeFailed);
        connect(m_recognizer, &NPdfAIBMFormatRecognizer::recognizeSuccess, this,
            &NPdfAIBMRecognizeHandler::onFormatRecognizeSuccess);
    }
    // The id is assigned only when recognize returns. If recognizeFailed is emitted inside the
    // call, m_requestId is still empty and reportFinish posts nothing for the refused request.
    m_requestId = m_recognizer->recognize(m_uploader->fileName(), uploadFileId);
    if (m_requestId.isEmpty()) {
        // A refused request has ended the run through recognizeFailed already; a
        // request the copilot channel did not take would otherwise never end.
        if (!m_ended)
            finishWithLog(QStringLiteral("format recognize request was not sent"));
        return;
    }

    // The clock starts once the request is accepted, so reported durations leave out the upload.
    m_startTime.start();
    reportCreateRequest();
}

void NPdfAIBMRecognizeHandler::onFormatRecognizeFailed(int code, const QString& message)
{
    if (m_ended)
        return;
    writeLog(QStringLiteral("format recognize error: error code %1 error message %2").arg(code).arg(message));
    reportFinish(false, QStringLiteral("finish"), message);
    // finish comes last: a slot of handleResult may call start, which clears m_requestId, and
    // events reported after that would be dropped.
    finish(false);
}

void NPdfAIBMRecognizeHandler::onFormatRecognizeSuccess(const QString& ndcUrl, const QJsonArray& formattingData)
{
    if (m_ended)
        return;
    // Tested before reportFinish because stop has already posted the closing events of this
    // request; the success below would add a second, contradicting pair.
    if (m_cancelled) {
        finishWithLog(QStringLiteral("task cancel"));
        return;
    }
    // The events describe the recognition request only. If the fetch or the save fails later,
    // handleResult gives false although "success" was posted.
    reportFinish(true, QStringLiteral("finish"), QString());
    // Kept in a member because fetchSuccess delivers only the ndc object, while the generator
    // needs both.
    m_formattingData = formattingData;

    if (!m_fetcher) {
        m_fetcher = new NPdfAIBMNdcFetcher(this);
        connect(m_fetcher, &NPdfAIBMNdcFetcher::fetchFalied, this, &NPdfAIBMRecognizeHandler::onNdcFetchFailed);
        connect(m_fetcher, &NPdfAIBMNdcFetcher::fetchSuccess, this, &NPdfAIBMRecognizeHandler::onNdcFetchSuccess);
    }
    // The catalog reads the blocks of its headings only; the rest of the document is
    // not kept as it arrives.
    m_fetcher->keepBlocks(NPdfAIBMCatalogGenerator::headingIds(formattingData));
    m_fetcher->fetch(ndcUrl);
}

void NPdfAIBMRecognizeHandler::onNdcFetchSuccess(const QJsonObject& ndc)
{
    if (m_ended)
        return;
    if (m_cancelled) {
        finishWithLog(QStringLiteral("task cancel"));
        return;
    }

    QJsonObject catalogResult;
    {
        NPdfAIBMCatalogGenerator generator(nullptr);
        catalogResult = generator.generateCatalog(ndc, m_formattingData);
    }
    // An empty catalog ends the run as a failure, before the saver touches the document.
    if (catalogResult.isEmpty()) {
        finishWithLog(QStringLiteral("recognize result is empty"));
        return;
    }
    // This is the last look at the flag. A stop that comes while the catalog is being saved no
    // longer changes the result given to handleResult.
    if (m_cancelled) {
        finishWithLog(QStringLiteral("task cancel"));
        return;
    }
    saveCatalog(catalogResult);
}

void NPdfAIBMRecognizeHandler::onNdcFetchFailed(const QString& message)
{
    if (m_ended)
        return;
    writeLog(message);
    finish(false);
}

void NPdfAIBMRecognizeHandler::saveCatalog(const QJsonObject& catalogResult)
{
    bool reported = false;
    bool saved = false;
    QString saveMessage;
    // Declared after the locals that the lambda captures by reference, so it is destroyed before
    // them and its connection never outlives them.
    NPdfAIBMCatalogResultSaver saver(nullptr);
    // The saver runs synchronously, so its report has arrived when saveCatalog
    // returns; a walk that wrote nothing is no success.
    connect(&saver, &NPdfAIBMCatalogResultSaver::saveFinished, this,
        [&reported, &saved, &saveMessage](bool ok, const QString& message) {
            reported = true;
            saved = ok;
            saveMessage = message;
        });
    saver.saveCatalog(m_document, catalogResult);

    if (!reported) {
        finishWithLog(QStringLiteral("catalog save reported no result"));
        return;
    }
    if (!saved) {
        finishWithLog(saveMessage);
        return;
    }
    finish(true);
}

void NPdfAIBMRecognizeHandler::finish(bool ok)
{
    // Set before the emit because slots may run inside it: a stop called there finds the run
    // closed and posts nothing, and a start called there can reset the flag without it being
    // overwritten afterwards.
    m_ended = true;
    emit handleResult(ok);
}

void NPdfAIBMRecognizeHandler::finishWithLog(const QString& message)
{
    writeLog(message);
    finish(false);
}

namespace {
// The fields every usage event of one recognition carries.
QHash<QString, QString> commonEventFields(const QString& eventId, const QString& requestId,
    const QString& actionId, const QString& trackId)
{
    QHash<QString, QString> fields;
    fields.insert(QStringLiteral("event_id"), eventId);
    fields.insert(QStringLiteral("intention_code"), QStringLiteral("zyl_pdf_catalogue_conver"));
    // Fields without a value are still inserted, so the common set of keys is the same in each
    // event.
    fields.insert(QStringLiteral("session_id"), QString());
    fields.insert(QStringLiteral("function_code"), QStringLiteral("pdf_catalogue_conver"));
    fields.insert(QStringLiteral("request_id"), requestId);
    fields.insert(QStringLiteral("request_source"), QStringLiteral("request"));
    fields.insert(QStringLiteral("action_id"), actionId);
    fields.insert(QStringLiteral("track_id"), trackId);
    fields.insert(QStringLiteral("comp"), QStringLiteral("pdf"));
    fields.insert(QStringLiteral("ai_type"), QStringLiteral("ZYL_AI"));
    fields.insert(QStringLiteral("open_position"), QStringLiteral("conversionpdf_bar"));
    fields.insert(QStringLiteral("page_name"), QString());
    fields.insert(QStringLiteral("integritycheckvalue"), QString());
    return fields;
}

void insertPluginFields(QHash<QString, QString>& fields)
{
    const QString pluginName = QString::fromLatin1(kPluginName);
    fields.insert(QStringLiteral("plug_version"), getPluginVersion(pluginName));
    fields.insert(QStringLiteral("plug_version_name"), getPluginName(pluginName));
}

// A string literal of this library points into its read-only data, and the sink
// keeps what it is given beyond the library's unload: hand it copies of its own.
QString ownedCopy(const QString& text)
{
    // Building from pointer and length allocates new storage; a plain QString copy would go on
    // sharing the literal's data.
    return QString(text.constData(), text.size());
}

void postEvent(NDcInfoC* sink, const QString& name, const QHash<QString, QString>& fields)
{
    QHash<QString, QString> ownedFields;
    ownedFields.reserve(fields.size());
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
        ownedFields.insert(ownedCopy(it.key()), ownedCopy(it.value()));
    sink->postGeneralEvent(ownedCopy(name), ownedFields, 0, 0, NDcProbability(1), true);
}
}

void NPdfAIBMRecognizeHandler::reportCreateRequest()
{
    // Reporting is optional: without a current sink or a request id the event is dropped and the
    // run goes on unaffected.
    NDcInfoC* sink = NDcInfoC::instance();
    if (!sink || m_requestId.isEmpty())
        return;
    QHash<QString, QString> fields = commonEventFields(QStringLiteral("46351"), m_requestId, m_actionId, m_trackId);
    insertPluginFields(fields);
    postEvent(sink, QStringLiteral("ai_createrequest"), fields);
}

void NPdfAIBMRecognizeHandler::reportRequestResult(bool ok, const QString& failReason, const QString& duration)
{
    NDcInfoC* sink = NDcInfoC::instance();
    if (!sink || m_requestId.isEmpty())
        return;
    QHash<QString, QString> fields = commonEventFields(QStringLiteral("46352"), m_requestId, m_actionId, m_trackId);
    insertPluginFields(fields);
    // A stop during recognition arrives here with ok false, so it is posted as "fail" with the
    // stop reason as failReason.
    fields.insert(QStringLiteral("result"), ok ? QStringLiteral("success") : QStringLiteral("fail"));
    fields.insert(QStringLiteral("failReason"), failReason);
    fields.insert(QStringLiteral("duration"), duration);
    postEvent(sink, QStringLiteral("ai_requestresult"), fields);
}

void NPdfAIBMRecognizeHandler::reportFinishRequest(const QString& scene, const QString& totalDuration,
    const QString& afterprocessDuration, const QString& discontinueType)
{
    NDcInfoC* sink = NDcInfoC::instance();
    if (!sink || m_requestId.isEmpty())
        return;
    // This event carries the common fields without the plug-in version and name that the other two
    // add.
    QHash<QString, QString> fields = commonEventFields(QStringLiteral("46354"), m_requestId, m_actionId, m_trackId);
    fields.insert(QStringLiteral("scene"), scene);
    fields.insert(QStringLiteral("total_duration"), totalDuration);
    fields.insert(QStringLiteral("discontinue_type"), discontinueType);
    fields.insert(QStringLiteral("afterprocess_duration"), afterprocessDuration);
    postEvent(sink, QStringLiteral("ai_finishrequest"), fields);
}

void NPdfAIBMRecognizeHandler::reportFinish(bool ok, const QString& scene, const QString& reason)
{
    if (m_requestId.isEmpty())
        return;
    // elapsed is meaningful only on a started timer, so an invalid one counts as 0. Values are in
    // milliseconds: 1.5 seconds gives "1500".
    const QString duration = QString::number(m_startTime.isValid() ? m_startTime.elapsed() : 0);
    reportRequestResult(ok, reason, duration);
    // The timer is read again after the first event is posted, so the total can be slightly larger
    // than the duration above.
    const QString totalDuration = QString::number(m_startTime.isValid() ? m_startTime.elapsed() : 0);
    reportFinishRequest(scene, totalDuration, QString(), reason);
}
