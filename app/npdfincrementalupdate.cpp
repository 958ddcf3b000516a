/*
 * Appends an update to a PDF instead of rewriting it. prepare() refuses documents an update cannot
 * serve and learns from the end of the source where its newest cross-reference section starts and
 * of which kind it is; write() depends on both and throws unless prepare() succeeded. write()
 * copies the source into the sink, then adds the object bodies, a section from xrefTable() or
 * xrefStream(), and a new startxref. Offsets count from the first byte of that copy, so changes
 * are registered first, then prepared, then written.
 */
#include "npdfincrementalupdate.h"

#include <QFile>

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>
#include <sys/stat.h>
#include <vector>

namespace {
const qint64 kCopyChunk = 1 << 20;
// startxref and its offset are at the very end; readers look back this far for them.
const qint64 kTailBytes = 1024;

// Trailer keys that describe one cross-reference section rather than the document.
bool isSectionKey(const std::string& key)
{
    // Copying these would contradict the new section, which sets its own /Size and /Prev and, as a
    // stream, its own /Type, /W, /Index and /Length. Keys such as /Root, /Info and /ID are not
    // listed and carry over.
    static const char* const keys[] = { "/Size", "/Prev", "/XRefStm", "/Type", "/W", "/Index", "/Length", "/Filter",
        "/DecodeParms", "/F", "/FFilter", "/FDecodeParms", "/DL" };
    return std::any_of(std::begin(keys), std::end(keys), [&key](const char* name) { return key == name; });
}

bool isPdfSpace(char c)
{
    // PDF counts NUL as white space and the vertical tab not, which is why std::isspace would not
    // do.
    return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0';
}

// Reads a decimal number at text[*at], after any white space; -1 when there is none.
qint64 readNumber(const QByteArray& text, int* at)
{
    int i = *at;
    while (i < text.size() && isPdfSpace(text.at(i)))
        ++i;
    // -1 tells "no digits" from a real 0. The 2^50 bound ends a long run of digits well before the
    // multiplication by ten could overflow.
    qint64 value = -1;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text.at(i))) && value < (qint64(1) << 50))
        value = (value < 0 ? 0 : value * 10) + (text.at(i++) - '0');
    *at = i;
    return value;
}

// Most significant byte first, as cross-reference streams store their fields: 300 in two bytes is
// 0x01 0x2c. Bits beyond the given width are cut off, so the caller chooses a width that fits.
void putBigEndian(std::string& out, qint64 value, int bytes)
{
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8)
        out.push_back(char((value >> shift) & 0xff));
}

// The runs of consecutive object numbers: [first, count] pairs.
std::vector<std::pair<int, int>> subsections(const std::vector<int>& numbers)
{
    std::vector<std::pair<int, int>> runs;
    for (int number : numbers) {
        // Only ascending numbers join up: 3 4 5 9 gives [3, 3] and [9, 1]. write() sorts them
        // beforehand.
        if (!runs.empty() && runs.back().first + runs.back().second == number)
            ++runs.back().second;
        else
            runs.emplace_back(number, 1);
    }
    return runs;
}
}

NPdfIncrementalUpdate::Source NPdfIncrementalUpdate::Source::of(const QString& path)
{
    Source source;
    struct stat status;
    // Anything but a regular file yields an invalid Source (size -1), which prepare() refuses;
    // write() has to read the same bytes a second time.
    if (::stat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISREG(status.st_mode))
        return source;
    source.path = path;
    source.size = qint64(status.st_size);
    source.modifiedNs = qint64(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    source.device = quint64(status.st_dev);
    source.inode = quint64(status.st_ino);
    return source;
}

NPdfIncrementalUpdate::NPdfIncrementalUpdate(QPDF& pdf, const Source& source)
    : m_pdf(pdf)
    , m_source(source)
{
}

bool NPdfIncrementalUpdate::prepare(QString* reason)
{
    // Cleared first, so that a refusal after an earlier success also blocks write().
    m_prepared = false;
    auto refuse = [reason](const QString& why) {
        if (reason)
            *reason = why;
        return false;
    };
    if (!m_source.isValid())
        return refuse(QStringLiteral("the document was not read from a file"));
    if (m_directChange)
        return refuse(QStringLiteral("a changed object is not an indirect one"));
    if (m_pdf.isEncrypted())
        return refuse(QStringLiteral("it is encrypted"));
    if (m_pdf.isLinearized())
        return refuse(QStringLiteral("it is linearized"));
    if (m_pdf.anyWarnings())
        return refuse(QStringLiteral("qpdf repaired it while reading"));
    // A file replaced under the same name has another inode, and one edited in place another time,
    // even where the size is equal.
    const Source now = Source::of(m_source.path);
    if (now.size != m_source.size || now.modifiedNs != m_source.modifiedNs || now.device != m_source.device
        || now.inode != m_source.inode)
        return refuse(QStringLiteral("the file changed since it was read"));

    QFile file(m_source.path);
    if (!file.open(QIODevice::ReadOnly))
        return refuse(file.errorString());
    // Bytes before the header would leave open whether offsets count from them or from the header;
    // write() counts from byte 0.
    if (file.read(5) != "%PDF-")
        return refuse(QStringLiteral("it does not start with its header"));
    const qint64 tailStart = std::max<qint64>(0, m_source.size - kTailBytes);
    if (!file.seek(tailStart))
        return refuse(file.errorString());
    const QByteArray tail = file.read(m_source.size - tailStart);
    // The last one counts, since a file that was updated before holds a startxref for each update.
    // 9 is the length of the keyword.
    const int keyword = tail.lastIndexOf("startxref");
    int at = keyword + 9;
    m_lastXRef = keyword < 0 ? -1 : readNumber(tail, &at);
    if (m_lastXRef <= 0 || m_lastXRef >= m_source.size || !file.seek(m_lastXRef))
        return refuse(QStringLiteral("its last cross-reference section is not where the file says"));
    const QByteArray section = file.read(64);
    at = 0;
    while (at < section.size() && isPdfSpace(section.at(at)))
        ++at;
    // "xref" opens a table, while "12 0 obj" is the start of a cross-reference stream.
    if (section.mid(at, 4) == "xref") {
        m_kind = XRefKind::Table;
    } else {
        const qint64 number = readNumber(section, &at);
        const qint64 generation = readNumber(section, &at);
        while (at < section.size() && isPdfSpace(section.at(at)))
            ++at;
        if (number <= 0 || generation < 0 || section.mid(at, 3) != "obj")
            return refuse(QStringLiteral("its last cross-reference section is neither a table nor a stream"));
        m_kind = XRefKind::Stream;
    }
    try {
        // write() takes a body from unparseResolved(), whose text does not include a stream's
        // data.
        for (const QPDFObjGen& object : m_changed) {
            if (m_pdf.getObject(object).isStream())
                return refuse(QStringLiteral("a changed object is a stream"));
        }
    } catch (const std::exception& e) {
        return refuse(QString::fromStdString(e.what()));
    }
    m_prepared = true;
    return true;
}

std::string NPdfIncrementalUpdate::trailerEntries() const
{
    std::string entries;
    QPDFObjectHandle trailer = m_pdf.getTrailer();
    for (const std::string& key : trailer.getKeys()) {
        if (isSectionKey(key))
            continue;
        // An indirect value comes out as a reference such as 1 0 R, so the new trailer leads to
        // the same objects as the old one.
        entries += ' ' + QPDFObjectHandle::newName(key).unparse() + ' ' + trailer.getKey(key).unparse();
    }
    return entries;
}

std::string NPdfIncrementalUpdate::xrefTable(const std::vector<Entry>& entries, int size) const
{
    std::vector<int> numbers;
    for (const Entry& entry : entries)
        numbers.push_back(entry.number);
    std::string text = "xref\n";
    // Runs on across the subsections, which works because they keep the order of the entries.
    size_t next = 0;
    char line[32];
    for (const auto& run : subsections(numbers)) {
        text += std::to_string(run.first) + ' ' + std::to_string(run.second) + '\n';
        for (int i = 0; i < run.second; ++i, ++next) {
            // Every entry is exactly 20 bytes, its end of line included.
            const Entry& entry = entries[next];
            // 10 digits, a space, 5 digits, a space, n, CR and LF make the 20; offset 1234 gives
            // 0000001234 00000 n.
            std::snprintf(line, sizeof line, "%010lld %05d n\r\n", static_cast<long long>(entry.offset),
                entry.generation);
            text += line;
        }
    }
    text += "trailer\n<< /Size " + std::to_string(size) + " /Prev " + std::to_string(m_lastXRef) + trailerEntries()
        + " >>\n";
    return text;
}

std::string NPdfIncrementalUpdate::xrefStream(std::vector<Entry> entries, int size, qint64 offset) const
{
    // The stream lists itself too; it is the last object and the furthest offset.
    const int self = size - 1;
    entries.push_back(Entry { self, 0, offset });
    // No offset is larger than the stream's own, so its width fits them all: 70000 needs 3 bytes,
    // as 70000 >> 16 is 1 and 70000 >> 24 is 0.
    int offsetBytes = 1;
    while (offsetBytes < 8 && (offset >> (8 * offsetBytes)) != 0)
        ++offsetBytes;
    std::vector<int> numbers;
    std::string data;
    for (const Entry& entry : entries) {
        numbers.push_back(entry.number);
        // Type 1 is an object in use at a byte offset. Each row then takes 1 + offsetBytes + 2
        // bytes, as /W declares.
        data.push_back('\1');
        putBigEndian(data, entry.offset, offsetBytes);
        putBigEndian(data, entry.generation, 2);
    }
    std::string index;
    for (const auto& run : subsections(numbers))
        index += ' ' + std::to_string(run.first) + ' ' + std::to_string(run.second);
    return std::to_string(self) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(size) + " /W [ 1 "
        + std::to_string(offsetBytes) + " 2 ] /Index [" + index + " ] /Prev " + std::to_string(m_lastXRef)
        + trailerEntries() + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data
        + "\nendstream\nendobj\n";
}

void NPdfIncrementalUpdate::write(Pipeline& sink)
{
    if (!m_prepared)
        throw std::logic_error("the update was not prepared");
    // Everything that can fail on the document's side fails before the first byte.
    std::vector<std::pair<QPDFObjGen, std::string>> bodies;
    // /Size is the highest object number plus one and must not shrink: a new object 120 raises 118
    // to 121, a changed object 7 leaves it alone.
    QPDFObjectHandle lastSize = m_pdf.getTrailer().getKey("/Size");
    int size = std::max(1, lastSize.isInteger() ? lastSize.getIntValueAsInt() : 1);
    for (const QPDFObjGen& object : m_changed) {
        bodies.emplace_back(object, m_pdf.getObject(object).unparseResolved());
        size = std::max(size, object.getObj() + 1);
    }
    for (const QPDFObjGen& object : m_dropped) {
        // An object both changed and dropped keeps its new body. Number 0 belongs to direct
        // objects, which have no entry to replace.
        if (object.getObj() > 0 && !m_changed.count(object))
            bodies.emplace_back(object, "null");
    }
    // subsections() needs this order, and so does xrefStream(), which appends itself as the
    // highest number.
    std::sort(bodies.begin(), bodies.end(),
        [](const auto& a, const auto& b) { return a.first.getObj() < b.first.getObj(); });
    std::vector<Entry> entries;
    // Makes room for the cross-reference stream, which takes number size - 1.
    if (m_kind == XRefKind::Stream)
        ++size;

    QFile file(m_source.path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(QStringLiteral("cannot read %1 again: %2").arg(m_source.path, file.errorString()).toStdString());
    QByteArray buffer;
    qint64 copied = 0;
    char last = '\n';
    while (copied < m_source.size) {
        buffer = file.read(std::min(kCopyChunk, m_source.size - copied));
        // The sink already holds part of the copy when this throws, so the caller has to discard
        // its output.
        if (buffer.isEmpty())
            throw std::runtime_error(QStringLiteral("cannot read %1 again: it is shorter").arg(m_source.path).toStdString());
        sink.write(reinterpret_cast<const unsigned char*>(buffer.constData()), size_t(buffer.size()));
        copied += buffer.size();
        last = buffer.back();
    }

    // Nothing changed: the copy is the file as it is.
    if (bodies.empty())
        return;
    std::string update;
    // The first object must not run on from a last line such as %%EOF without a line end. The
    // added byte is part of update and so counts in the offsets.
    if (last != '\n' && last != '\r')
        update += '\n';
    for (const auto& body : bodies) {
        // Taken before the body is appended, so it is where "N G obj" begins in the finished file.
        entries.push_back(Entry { body.first.getObj(), body.first.getGen(), copied + qint64(update.size()) });
        update += std::to_string(body.first.getObj()) + ' ' + std::to_string(body.first.getGen()) + " obj\n"
            + body.second + "\nendobj\n";
    }
    // The new startxref names this position; a cross-reference stream also lists it as its own
    // offset.
    const qint64 section = copied + qint64(update.size());
    update += m_kind == XRefKind::Table ? xrefTable(entries, size) : xrefStream(entries, size, section);
    update += "startxref\n" + std::to_string(section) + "\n%%EOF\n";
    sink.write(reinterpret_cast<const unsigned char*>(update.data()), update.size());
}
