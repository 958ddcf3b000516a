#include "catalog/npdfaibmndcreader.h"

#include "catalog/npdfaibmcompactjson.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QHash>
#include <QJsonValue>
#include <QSet>
#include <QVarLengthArray>
#include <QString>
#include <QVector>

#include <cctype>
#include <cstring>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

// QJsonDocument refuses documents nested deeper than this.
const int kNestingLimit = 1024;

// A string as it stands between its quotes in the text.
struct RawString {
    const char* begin = nullptr;
    int size = 0;
    bool escaped = false;
};

// A value kept as it is: its place in the batch of values that QJsonDocument parses
// at the end, so that numbers and nested values read exactly as there. -1: absent.
using ValueRef = int;

// A value of a kept block: made at once when it is a plain integer or an object of
// them (a box, as the service writes it), else its place in the batch.
struct KeptValue {
    QJsonValue value = QJsonValue(QJsonValue::Undefined);
    ValueRef ref = -1;
};

// A value's text, not yet looked at; null begin: absent.
struct Span {
    const char* begin = nullptr;
    int size = 0;
};

// The "text" strings of a block's runs, in order, joined only for a block that is kept.
using Texts = QVarLengthArray<RawString, 4>;

struct FlatBlock {
    QString id;
    KeptValue box;
    KeptValue page;
    QString wrappedTitle; // from "runs"
    QString plainTitle; // from "para"."runs"
};

struct FlatBlocks {
    bool present = false;
    bool nonEmpty = false;
    QVector<FlatBlock> blocks;
};

struct TreeBlock {
    KeptValue box;
    KeptValue page;
    bool hasTextBlocks = false;
    QString id;
    QString title;
};

struct TreeNode {
    QVector<TreeBlock> blocks;
    QVector<TreeNode> children;
};

struct Tree {
    FlatBlocks flat;
    bool hasChildren = false;
    bool keptTreeBlock = false;
    QVector<TreeNode> children;
};

struct Prop {
    ValueRef pageProps = -1;
};

struct Section {
    bool hasProp = false;
    Prop prop;
    bool hasTree = false;
    Tree tree;
};

// The ids of the blocks to keep as UTF-8 text, in one table of open addressing: made and
// looked up without an allocation for each id, as every block of the document is.
class IdTable {
public:
    explicit IdTable(const QSet<QString>* ids)
    {
        if (!ids)
            return;
        m_ids.reserve(size_t(ids->size()));
        for (const QString& id : *ids) {
            const QByteArray utf8 = id.toUtf8();
            m_ids.push_back({ m_text.size(), utf8.size() });
            m_text.append(utf8);
        }
        size_t tableSize = 16;
        while (tableSize < 2 * m_ids.size())
            tableSize *= 2;
        m_slots.assign(tableSize, kFree);
        m_mask = tableSize - 1;
        for (size_t i = 0; i < m_ids.size(); ++i) {
            size_t slot = hash(m_text.constData() + m_ids[i].offset, m_ids[i].size) & m_mask;
            while (m_slots[slot] != kFree)
                slot = (slot + 1) & m_mask;
            m_slots[slot] = int(i);
        }
    }

    bool contains(const char* text, int size) const
    {
        if (m_slots.empty())
            return false;
        for (size_t slot = hash(text, size) & m_mask; m_slots[slot] != kFree; slot = (slot + 1) & m_mask) {
            const Id& id = m_ids[size_t(m_slots[slot])];
            if (id.size == size && std::memcmp(m_text.constData() + id.offset, text, size_t(size)) == 0)
                return true;
        }
        return false;
    }

private:
    struct Id {
        int offset;
        int size;
    };

    // With the process's own seed, as QHash hashes, so that the ids of a document cannot be
    // chosen to fall on one slot.
    size_t hash(const char* text, int size) const { return qHashBits(text, size_t(size), m_seed); }

    uint m_seed = uint(qGlobalQHashSeed());
    static constexpr int kFree = -1;
    QByteArray m_text;
    std::vector<Id> m_ids;
    std::vector<int> m_slots;
    size_t m_mask = 0;
};

class Scanner {
public:
    Scanner(const QByteArray& text, const QSet<QString>* keepIds)
        : m_p(text.constData())
        , m_end(text.constData() + text.size())
        , m_keepIds(keepIds)
        , m_keepUtf8(keepIds)
    {
        m_values.append('[');
    }

    QJsonObject read()
    {
        // A UTF-8 byte order mark, as QJsonDocument skips it.
        if (m_end - m_p > 3 && std::memcmp(m_p, "\xef\xbb\xbf", 3) == 0)
            m_p += 3;
        if (nextToken() != '{')
            return QJsonObject();
        if (!parseObject([this](const RawString& key) { return topMember(key); }))
            return QJsonObject();
        eatSpace();
        if (m_p < m_end)
            return QJsonObject();
        m_values.append(']');
        QJsonParseError error;
        const QJsonDocument values = QJsonDocument::fromJson(m_values, &error);
        if (error.error != QJsonParseError::NoError)
            return QJsonObject();
        m_valueArray = values.array();
        m_values.clear();
        return build();
    }

private:
    // ---- the JSON grammar, as QJsonDocument's parser accepts it ----

    bool eatSpace()
    {
        while (m_p < m_end && (*m_p == ' ' || *m_p == '\t' || *m_p == '\n' || *m_p == '\r'))
            ++m_p;
        return m_p < m_end;
    }

    char nextToken()
    {
        if (!eatSpace())
            return 0;
        const char token = *m_p++;
        // A switch rather than strchr over the seven: this runs once per token of the document.
        switch (token) {
        case '[':
        case '{':
        case ':':
        case ',':
        case ']':
        case '}':
        case '"':
            return token;
        default:
            return 0;
        }
    }

    template <typename OnMember> bool parseObject(OnMember onMember)
    {
        if (++m_depth > kNestingLimit)
            return false;
        char token = nextToken();
        while (token == '"') {
            RawString key;
            if (!scanString(&key))
                return false;
            if (nextToken() != ':' || !eatSpace())
                return false;
            if (!onMember(key))
                return false;
            token = nextToken();
            if (token != ',')
                break;
            token = nextToken();
            if (token == '}')
                return false;
        }
        if (token != '}')
            return false;
        --m_depth;
        return true;
    }

    template <typename OnElement> bool parseArray(OnElement onElement)
    {
        if (++m_depth > kNestingLimit)
            return false;
        if (!eatSpace())
            return false;
        if (*m_p == ']') {
            ++m_p;
        } else {
            for (;;) {
                if (!eatSpace())
                    return false;
                if (!onElement())
                    return false;
                const char token = nextToken();
                if (token == ']')
                    break;
                if (token != ',')
                    return false;
            }
        }
        --m_depth;
        return true;
    }

    bool skipValue()
    {
        const char c = *m_p++;
        switch (c) {
        case 'n':
            return literal("ull", 4);
        case 't':
            return literal("rue", 4);
        case 'f':
            return literal("alse", 5);
        case '"':
            return scanString(nullptr);
        case '[':
            return parseArray([this]() { return skipValue(); });
        case '{':
            return parseObject([this](const RawString&) { return skipValue(); });
        case ',':
        case ']':
        case '}':
            return false;
        default:
            --m_p;
            return scanNumber();
        }
    }

    // "null", "true", "false": QJsonDocument wants a byte after them as well.
    bool literal(const char* rest, int needed)
    {
        if (m_end - m_p < needed)
            return false;
        const int length = int(std::strlen(rest));
        if (std::memcmp(m_p, rest, size_t(length)) != 0)
            return false;
        m_p += length;
        return true;
    }

    bool scanNumber()
    {
        const char* start = m_p;
        bool isInt = true;
        if (m_p < m_end && *m_p == '-')
            ++m_p;
        if (m_p < m_end && *m_p == '0') {
            ++m_p;
        } else {
            while (m_p < m_end && *m_p >= '0' && *m_p <= '9')
                ++m_p;
        }
        if (m_p < m_end && *m_p == '.') {
            ++m_p;
            while (m_p < m_end && *m_p >= '0' && *m_p <= '9') {
                isInt = isInt && *m_p == '0';
                ++m_p;
            }
        }
        if (m_p < m_end && (*m_p == 'e' || *m_p == 'E')) {
            isInt = false;
            ++m_p;
            if (m_p < m_end && (*m_p == '-' || *m_p == '+'))
                ++m_p;
            while (m_p < m_end && *m_p >= '0' && *m_p <= '9')
                ++m_p;
        }
        if (m_p >= m_end)
            return false;
        const int size = int(m_p - start);
        // Short plain integers are the common case and always fit.
        const bool negative = size > 0 && *start == '-';
        if (isInt && size > (negative ? 1 : 0) && size <= 18) {
            bool digits = true;
            for (const char* q = start + (negative ? 1 : 0); q < m_p && digits; ++q)
                digits = *q >= '0' && *q <= '9';
            if (digits)
                return true;
        }
        const QByteArray number = QByteArray::fromRawData(start, size);
        bool ok = false;
        if (isInt) {
            number.toLongLong(&ok);
            if (ok)
                return true;
        }
        number.toDouble(&ok);
        return ok;
    }

    // One UTF-8 sequence starting at m_p (a byte of 0x80 or more) as QJsonDocument
    // accepts it: shortest form, no surrogates, nothing past U+10FFFF.
    bool scanUtf8(uint* codePoint)
    {
        const uchar b = uchar(*m_p);
        int needed;
        uint minimum;
        uint uc;
        if (b <= 0xC1)
            return false;
        if (b < 0xE0) {
            needed = 2;
            minimum = 0x80;
            uc = b & 0x1F;
        } else if (b < 0xF0) {
            needed = 3;
            minimum = 0x800;
            uc = b & 0x0F;
        } else if (b < 0xF5) {
            needed = 4;
            minimum = 0x10000;
            uc = b & 0x07;
        } else {
            return false;
        }
        if (m_end - m_p < needed)
            return false;
        for (int i = 1; i < needed; ++i) {
            const uchar next = uchar(m_p[i]);
            if ((next & 0xC0) != 0x80)
                return false;
            uc = (uc << 6) | (next & 0x3F);
        }
        if (uc < minimum || (uc >= 0xD800 && uc <= 0xDFFF) || uc > 0x10FFFF)
            return false;
        m_p += needed;
        *codePoint = uc;
        return true;
    }

    // m_p is just past the opening quote; ends just past the closing one.
    // Skips bytes that stand for themselves in a string (ASCII but the quote and the
    // backslash) sixteen at a time: the text of an ndc document is mostly such runs.
    void skipPlainAscii()
    {
#ifdef __SSE2__
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        while (m_end - m_p >= 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m_p));
            // The high bit of each byte that is a quote, a backslash or not ASCII.
            const __m128i special
                = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)), bytes);
            const int mask = _mm_movemask_epi8(special);
            if (mask != 0) {
                m_p += __builtin_ctz(unsigned(mask));
                return;
            }
            m_p += 16;
        }
#endif
    }

    bool scanString(RawString* out)
    {
        const char* start = m_p;
        bool escaped = false;
        while (m_p < m_end) {
            skipPlainAscii();
            if (m_p >= m_end)
                break;
            const uchar c = uchar(*m_p);
            if (c == '"')
                break;
            if (c == '\\') {
                escaped = true;
                // The escape and what follows it: \uXXXX takes four hex digits, any
                // other escaped byte stands for itself.
                ++m_p;
                if (m_p >= m_end)
                    return false;
                if (*m_p++ == 'u') {
                    if (m_p > m_end - 4)
                        return false;
                    for (int i = 0; i < 4; ++i, ++m_p) {
                        if (!std::isxdigit(uchar(*m_p)))
                            return false;
                    }
                }
                continue;
            }
            if (c < 0x80) {
                ++m_p;
                continue;
            }
            uint codePoint;
            if (!scanUtf8(&codePoint))
                return false;
        }
        if (m_p >= m_end)
            return false;
        const char* stop = m_p;
        ++m_p;
        if (m_p >= m_end)
            return false;
        if (out) {
            out->begin = start;
            out->size = int(stop - start);
            out->escaped = escaped;
        }
        return true;
    }

    // The text of a string that scanString accepted.
    static QString decode(const RawString& raw)
    {
        if (!raw.escaped)
            return QString::fromUtf8(raw.begin, raw.size);
        QString text;
        text.reserve(raw.size);
        const char* p = raw.begin;
        const char* end = raw.begin + raw.size;
        while (p < end) {
            const uchar c = uchar(*p);
            if (c != '\\') {
                // A run up to the next escape, in one conversion.
                const char* next = static_cast<const char*>(std::memchr(p, '\\', size_t(end - p)));
                const char* runEnd = next ? next : end;
                text += QString::fromUtf8(p, int(runEnd - p));
                p = runEnd;
                continue;
            }
            const uchar escapedByte = uchar(p[1]);
            p += 2;
            // The escapes of control characters, each letter followed by what it stands for.
            static const char controls[] = "b\bf\fn\nr\rt\t";
            const char* control = escapedByte ? std::strchr(controls, char(escapedByte)) : nullptr;
            if (control && (control - controls) % 2 == 0) {
                text += QChar(control[1]);
                continue;
            }
            switch (escapedByte) {
            case 'u': {
                const ushort unit = ushort(QByteArray::fromRawData(p, 4).toUInt(nullptr, 16));
                text += QChar(unit);
                p += 4;
                break;
            }
            default:
                if (escapedByte < 0x80) {
                    text += QChar(escapedByte);
                } else {
                    // QJsonDocument takes such a byte as a signed char, so it becomes a
                    // code point far past Unicode, written as the surrogate pair it makes.
                    const uint codePoint = uint(int(static_cast<signed char>(escapedByte)));
                    text += QChar(QChar::highSurrogate(codePoint));
                    text += QChar(QChar::lowSurrogate(codePoint));
                }
                break;
            }
        }
        return text;
    }

    static bool is(const RawString& key, const char* name)
    {
        if (key.escaped)
            return decode(key) == QLatin1String(name);
        const size_t length = std::strlen(name);
        return size_t(key.size) == length && std::memcmp(key.begin, name, length) == 0;
    }

    // ---- the part of the ndc document that is kept ----

    // A value passed over, with where its text lies.
    bool spanValue(Span* span)
    {
        span->begin = m_p;
        if (!skipValue())
            return false;
        span->size = int(m_p - span->begin);
        return true;
    }

    // A value kept whole for the batch.
    ValueRef keep(const Span& span)
    {
        if (!span.begin)
            return -1;
        if (m_valueCount > 0)
            m_values.append(',');
        m_values.append(span.begin, span.size);
        return m_valueCount++;
    }

    KeptValue keepValue(const Span& span)
    {
        KeptValue kept;
        if (!span.begin)
            return kept;
        const char* p = span.begin;
        const char* end = span.begin + span.size;
        qint64 integer;
        if (plainInteger(&p, end, &integer) && p == end) {
            kept.value = integer;
            return kept;
        }
        QJsonObject object;
        if (*span.begin == '{' && plainIntegerObject(span, &object)) {
            kept.value = object;
            return kept;
        }
        kept.ref = keep(span);
        return kept;
    }

    // A number without fraction or exponent, of at most 15 digits: QJsonDocument reads
    // it as this integer, and QJsonObject keeps it (a larger one it stores as a double).
    static bool plainInteger(const char** p, const char* end, qint64* value)
    {
        const char* q = *p;
        const bool negative = q < end && *q == '-';
        if (negative)
            ++q;
        const char* digits = q;
        qint64 magnitude = 0;
        while (q < end && *q >= '0' && *q <= '9') {
            if (q - digits == 15)
                return false;
            magnitude = magnitude * 10 + (*q++ - '0');
        }
        const long count = long(q - digits);
        if (count == 0 || (count > 1 && *digits == '0'))
            return false;
        if (q < end && (*q == '.' || *q == 'e' || *q == 'E'))
            return false;
        *value = negative ? -magnitude : magnitude;
        *p = q;
        return true;
    }

    // An object of plain integers under distinct keys of plain ASCII, as compact
    // objects; false for anything else, which the batch then reads. The text was
    // checked by skipValue already.
    bool plainIntegerObject(const Span& span, QJsonObject* object)
    {
        const char* p = span.begin + 1;
        const char* end = span.begin + span.size;
        auto space = [&p, end]() {
            while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'))
                ++p;
        };
        struct Member {
            QLatin1String key;
            qint64 value;
        };
        QVarLengthArray<Member, 8> members;
        space();
        if (p < end && *p == '}')
            return false;
        for (;;) {
            space();
            if (p >= end || *p != '"')
                return false;
            const char* key = ++p;
            while (p < end && *p != '"') {
                if (*p == '\\' || uchar(*p) >= 0x80)
                    return false;
                ++p;
            }
            if (p >= end)
                return false;
            const QLatin1String name(key, int(p - key));
            ++p;
            space();
            if (p >= end || *p != ':')
                return false;
            ++p;
            space();
            qint64 integer;
            if (!plainInteger(&p, end, &integer))
                return false;
            members.append({ name, integer });
            space();
            if (p < end && *p == ',') {
                ++p;
                continue;
            }
            if (p + 1 == end && *p == '}')
                break;
            return false;
        }
        QVarLengthArray<QLatin1String, 8> keys;
        QVarLengthArray<QJsonValue, 8> values;
        for (const Member& member : members) {
            keys.append(member.key);
            values.append(member.value);
        }
        if (!m_boxShape.hasKeys(keys.constData(), keys.size()))
            m_boxShape = NPdfAIBMCompactJson::Shape(keys.constData(), keys.size());
        *object = m_boxShape.object(values.constData(), values.size());
        // A repeated key: QJsonDocument's choice of value is left to the batch.
        return object->size() == members.size();
    }

    static QString joined(const Texts& texts)
    {
        QString text;
        for (const RawString& raw : texts)
            text += decode(raw);
        return text;
    }

    // Whether a block with this id is kept, besides the first one of its list.
    bool wanted(const RawString& id) const
    {
        if (!m_keepIds)
            return true;
        if (!id.escaped)
            return m_keepUtf8.contains(id.begin, id.size);
        return m_keepIds->contains(decode(id));
    }

    // A string value's text; any other value reads as empty, as QJsonValue::toString does.
    bool rawStringValue(RawString* raw)
    {
        *raw = RawString();
        if (*m_p != '"')
            return skipValue();
        ++m_p;
        return scanString(raw);
    }

    bool stringValue(QString* text)
    {
        RawString raw;
        if (!rawStringValue(&raw))
            return false;
        *text = decode(raw);
        return true;
    }

    // An object value parsed with onMember; false in *isObject when it is another value.
    template <typename OnMember> bool objectValue(bool* isObject, OnMember onMember)
    {
        *isObject = *m_p == '{';
        if (!*isObject)
            return skipValue();
        ++m_p;
        return parseObject(onMember);
    }

    template <typename OnElement> bool arrayValue(bool* isArray, OnElement onElement)
    {
        *isArray = *m_p == '[';
        if (!*isArray)
            return skipValue();
        ++m_p;
        return parseArray(onElement);
    }

    // The "text" strings of a "runs" array.
    bool runsValue(Texts* texts)
    {
        texts->clear();
        bool isArray;
        return arrayValue(&isArray, [this, texts]() {
            bool isObject;
            RawString text;
            const bool ok = objectValue(&isObject, [this, &text](const RawString& key) {
                return is(key, "text") ? rawStringValue(&text) : skipValue();
            });
            if (text.size > 0)
                texts->append(text);
            return ok;
        });
    }

    // "para": {"runs": [...]}
    bool paraValue(Texts* texts)
    {
        texts->clear();
        bool isObject;
        return objectValue(&isObject, [this, texts](const RawString& key) {
            return is(key, "runs") ? runsValue(texts) : skipValue();
        });
    }

    bool topMember(const RawString& key)
    {
        if (is(key, "version")) {
            m_hasVersion = *m_p == '"';
            return stringValue(&m_version);
        }
        if (is(key, "doc")) {
            m_doc = Section();
            return objectValue(&m_hasDoc, [this](const RawString& docKey) { return sectionMember(docKey, &m_doc); });
        }
        return sectionMember(key, &m_top);
    }

    // "prop" and "tree", at the top level or inside "doc"; other keys are passed over.
    bool sectionMember(const RawString& key, Section* section)
    {
        if (is(key, "prop")) {
            section->prop = Prop();
            return objectValue(&section->hasProp, [this, section](const RawString& propKey) {
                if (!is(propKey, "page_props"))
                    return skipValue();
                section->prop.pageProps = -1;
                if (*m_p != '[')
                    return skipValue();
                Span span;
                if (!spanValue(&span))
                    return false;
                section->prop.pageProps = keep(span);
                return true;
            });
        }
        if (is(key, "tree")) {
            section->tree = Tree();
            return objectValue(&section->hasTree, [this, section](const RawString& treeKey) {
                return treeMember(treeKey, &section->tree);
            });
        }
        return skipValue();
    }

    bool treeMember(const RawString& key, Tree* tree)
    {
        if (is(key, "blocks")) {
            tree->flat = FlatBlocks();
            FlatBlocks* flat = &tree->flat;
            return arrayValue(&flat->present, [this, flat]() {
                flat->nonEmpty = true;
                PendingFlatBlock block;
                bool isObject;
                if (!objectValue(&isObject, [this, &block](const RawString& blockKey) {
                        return flatBlockMember(blockKey, &block);
                    }))
                    return false;
                // A block without an id is never read. The first block with one is kept
                // whatever its id, so that a document with blocks still has one.
                if (block.id.size == 0 || (!flat->blocks.isEmpty() && !wanted(block.id)))
                    return true;
                FlatBlock kept;
                kept.id = decode(block.id);
                kept.box = keepValue(block.box);
                kept.page = keepValue(block.page);
                kept.wrappedTitle = joined(block.wrapped);
                kept.plainTitle = joined(block.plain);
                flat->blocks.append(std::move(kept));
                return true;
            });
        }
        if (is(key, "children")) {
            tree->children.clear();
            tree->keptTreeBlock = false;
            return arrayValue(&tree->hasChildren, [this, tree]() { return treeNode(tree, &tree->children); });
        }
        return skipValue();
    }

    struct PendingFlatBlock {
        RawString id;
        Span box;
        Span page;
        Texts wrapped;
        Texts plain;
    };

    bool flatBlockMember(const RawString& key, PendingFlatBlock* block)
    {
        if (is(key, "id"))
            return rawStringValue(&block->id);
        if (is(key, "bounding_box"))
            return spanValue(&block->box);
        if (is(key, "page_index"))
            return spanValue(&block->page);
        if (is(key, "runs"))
            return runsValue(&block->wrapped);
        if (is(key, "para"))
            return paraValue(&block->plain);
        return skipValue();
    }

    // An element of a "children" array; one that is no object, or that keeps no block,
    // holds nothing.
    bool treeNode(Tree* tree, QVector<TreeNode>* nodes)
    {
        TreeNode node;
        bool isObject;
        if (!objectValue(&isObject, [this, tree, &node](const RawString& key) {
                if (is(key, "blocks")) {
                    node.blocks.clear();
                    bool isArray;
                    return arrayValue(&isArray, [this, tree, &node]() { return treeBlock(tree, &node.blocks); });
                }
                if (is(key, "children")) {
                    node.children.clear();
                    bool isArray;
                    return arrayValue(&isArray, [this, tree, &node]() { return treeNode(tree, &node.children); });
                }
                return skipValue();
            }))
            return false;
        if (!node.blocks.isEmpty() || !node.children.isEmpty())
            nodes->append(std::move(node));
        return true;
    }

    struct PendingTreeBlock {
        Span box;
        Span page;
        bool hasTextBlocks = false;
        RawString id;
        Texts texts;
    };

    // An element of a node's "blocks"; every one makes a record, objects or not. The
    // first one is kept whatever its id, like the first flat block.
    bool treeBlock(Tree* tree, QVector<TreeBlock>* blocks)
    {
        PendingTreeBlock block;
        bool isObject;
        if (!objectValue(&isObject, [this, &block](const RawString& key) {
                if (is(key, "bounding_box"))
                    return spanValue(&block.box);
                if (is(key, "page_index"))
                    return spanValue(&block.page);
                if (is(key, "textbox"))
                    return textBox(&block);
                return skipValue();
            }))
            return false;
        if (m_keepIds && tree->keptTreeBlock && (block.id.size == 0 || !wanted(block.id)))
            return true;
        tree->keptTreeBlock = true;
        TreeBlock kept;
        kept.box = keepValue(block.box);
        kept.page = keepValue(block.page);
        kept.hasTextBlocks = block.hasTextBlocks;
        kept.id = decode(block.id);
        kept.title = joined(block.texts);
        blocks->append(std::move(kept));
        return true;
    }

    // "textbox": {"blocks": [{"id", "para"}...]}: the last text block's id names the
    // block, and the texts of all of them make its title.
    bool textBox(PendingTreeBlock* block)
    {
        auto reset = [block]() {
            block->hasTextBlocks = false;
            block->id = RawString();
            block->texts.clear();
        };
        reset();
        bool isObject;
        return objectValue(&isObject, [this, block, reset](const RawString& key) {
            if (!is(key, "blocks"))
                return skipValue();
            reset();
            bool isArray;
            return arrayValue(&isArray, [this, block]() {
                block->hasTextBlocks = true;
                RawString id;
                Texts texts;
                bool isTextObject;
                if (!objectValue(&isTextObject, [this, &id, &texts](const RawString& textKey) {
                        if (is(textKey, "id"))
                            return rawStringValue(&id);
                        if (is(textKey, "para"))
                            return paraValue(&texts);
                        return skipValue();
                    }))
                    return false;
                block->id = id;
                block->texts.append(texts.constData(), texts.size());
                return true;
            });
        });
    }

    // ---- the small document the generator reads ----

    QJsonValue value(ValueRef ref) const
    {
        return ref < 0 ? QJsonValue(QJsonValue::Undefined) : m_valueArray.at(ref);
    }

    QJsonValue value(const KeptValue& kept) const
    {
        return kept.ref < 0 ? kept.value : value(kept.ref);
    }


    // {"runs": [{"text": title}]}
    QJsonObject titled(const QString& title) const
    {
        return m_runsShape.object({ QJsonArray { m_runShape.object({ title }) } });
    }

    QJsonArray buildNodes(const QVector<TreeNode>& nodes) const
    {
        QJsonArray array;
        for (const TreeNode& node : nodes) {
            QJsonArray blocks;
            for (const TreeBlock& block : node.blocks) {
                QJsonValue textBox = QJsonValue(QJsonValue::Undefined);
                if (block.hasTextBlocks) {
                    const QJsonObject textBlock = NPdfAIBMCompactJson::object(
                        { { QLatin1String("id"), block.id }, { QLatin1String("para"), titled(block.title) } });
                    textBox = QJsonObject { { QLatin1String("blocks"), QJsonArray { textBlock } } };
                }
                blocks.append(NPdfAIBMCompactJson::object({ { QLatin1String("bounding_box"), value(block.box) },
                    { QLatin1String("page_index"), value(block.page) }, { QLatin1String("textbox"), textBox } }));
            }
            QJsonObject object;
            object.insert(QLatin1String("blocks"), blocks);
            object.insert(QLatin1String("children"), buildNodes(node.children));
            array.append(object);
        }
        return array;
    }

    QJsonObject buildSection(const Section& section, bool wrapped) const
    {
        QJsonObject object;
        if (section.hasProp) {
            QJsonObject prop;
            prop.insert(QLatin1String("page_props"), value(section.prop.pageProps));
            object.insert(QLatin1String("prop"), prop);
        }
        if (section.hasTree) {
            const Tree& tree = section.tree;
            QJsonObject treeObject;
            if (tree.flat.nonEmpty) {
                QJsonArray blocks;
                for (const FlatBlock& block : tree.flat.blocks) {
                    const QString& title = wrapped ? block.wrappedTitle : block.plainTitle;
                    QJsonValue runs = QJsonValue(QJsonValue::Undefined);
                    if (!title.isEmpty())
                        runs = wrapped ? titled(title).value(QLatin1String("runs")) : QJsonValue(titled(title));
                    blocks.append((wrapped ? m_wrappedBlockShape : m_plainBlockShape)
                                      .object({ value(block.box), block.id, value(block.page), runs }));
                }
                // Blocks without ids still decide that the nested form is not read.
                if (blocks.isEmpty())
                    blocks.append(QJsonValue(QJsonValue::Null));
                treeObject.insert(QLatin1String("blocks"), blocks);
            }
            if (tree.hasChildren)
                treeObject.insert(QLatin1String("children"), buildNodes(tree.children));
            object.insert(QLatin1String("tree"), treeObject);
        }
        return object;
    }

    QJsonObject build() const
    {
        const bool wrapped = m_hasVersion && m_version == QLatin1String("1.0.0");
        QJsonObject document;
        if (wrapped) {
            document.insert(QLatin1String("version"), m_version);
            if (m_hasDoc)
                document.insert(QLatin1String("doc"), buildSection(m_doc, true));
            return document;
        }
        document = buildSection(m_top, false);
        return document;
    }

    const NPdfAIBMCompactJson::Shape m_runShape { QLatin1String("text") };
    const NPdfAIBMCompactJson::Shape m_runsShape { QLatin1String("runs") };
    const NPdfAIBMCompactJson::Shape m_wrappedBlockShape { QLatin1String("bounding_box"), QLatin1String("id"),
        QLatin1String("page_index"), QLatin1String("runs") };
    const NPdfAIBMCompactJson::Shape m_plainBlockShape { QLatin1String("bounding_box"), QLatin1String("id"),
        QLatin1String("page_index"), QLatin1String("para") };
    // The keys of the last box made: boxes mostly have the same ones.
    NPdfAIBMCompactJson::Shape m_boxShape;

    const char* m_p;
    const char* m_end;
    const QSet<QString>* m_keepIds;
    IdTable m_keepUtf8;
    int m_depth = 0;
    QByteArray m_values;
    int m_valueCount = 0;
    QJsonArray m_valueArray;

    bool m_hasVersion = false;
    QString m_version;
    bool m_hasDoc = false;
    Section m_doc;
    Section m_top;
};

}

QJsonObject NPdfAIBMNdcReader::read(const QByteArray& text, const QSet<QString>* keepIds)
{
    Scanner scanner(text, keepIds);
    return scanner.read();
}
