#ifndef NPDFAIBMNDCREADER_H
#define NPDFAIBMNDCREADER_H

#include <QByteArray>
#include <QJsonObject>
#include <QSet>
#include <QString>

// Reads the text of an ndc document in one pass into the part of it that the catalog
// generator reads: the layout's page properties and, per block, its id, box, page index
// and title, with the runs of each block already joined. Everything else (fonts, styles,
// the other layout's keys) is checked and passed over without being kept, so the result
// is a small fraction of the whole document's JSON tree.
//
// The generator makes the same catalog of the result as of the whole document parsed
// by QJsonDocument: a text that QJsonDocument rejects, or whose top level is no object,
// gives an empty object here too, and duplicate keys keep their last value as there.
//
// With keepIds, only the blocks with those ids are kept, and the first block of the
// document whatever its id, so that a document with blocks still has one: the catalog
// reads the blocks of its headings and nothing else of them, and most blocks are body text.
class NPdfAIBMNdcReader {
public:
    static QJsonObject read(const QByteArray& text, const QSet<QString>* keepIds = nullptr);
};

#endif
