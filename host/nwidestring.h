#ifndef NWIDESTRING_H
#define NWIDESTRING_H

#include "nvoliteglobal.h"

#include <QString>
#include <string>

// Wide strings of the host interfaces are UTF-16 on every platform.
#if defined(_WIN32)
typedef wchar_t NWChar;
#else
typedef char16_t NWChar;
#endif
typedef std::basic_string<NWChar> NWString;

// The OLE Automation string the host hands out: a null-terminated UTF-16
// buffer that the receiver frees with SysFreeString.
#if !defined(_WIN32)
typedef NWChar* BSTR;
NVOLITE_EXPORT BSTR SysAllocString(const NWChar* text);
NVOLITE_EXPORT void SysFreeString(BSTR text);
#endif

inline NWString toWideString(const QString& text)
{
    return NWString(reinterpret_cast<const NWChar*>(text.utf16()), size_t(text.size()));
}

inline QString fromWideString(const NWChar* text)
{
    return text ? QString::fromUtf16(reinterpret_cast<const char16_t*>(text)) : QString();
}

inline QString fromWideString(const NWString& text)
{
    return QString::fromUtf16(reinterpret_cast<const char16_t*>(text.data()), int(text.size()));
}

#endif
