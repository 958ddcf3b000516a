#ifndef INPDFDOCUMENT_H
#define INPDFDOCUMENT_H

#include "inpdfoutlinemanager.h"
#include "nwidestring.h"

#include <QMetaType>

// A PDF document open in the host. Never owned by the module.
class INPdfDocument {
public:
    // Not counted for the caller: the caller calls AddRef at once and Release when
    // done. May be null.
    virtual INPdfOutlineManager* outlineManager() = 0;
    // Fills path with a newly allocated string holding the full path of the
    // document's file (the caller frees it with SysFreeString); 0 on success.
    virtual long filePath(BSTR* path) = 0;

protected:
    ~INPdfDocument() = default;
};

Q_DECLARE_METATYPE(INPdfDocument*)

#endif
