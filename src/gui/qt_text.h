// Conversions between the program's 16-bit text (std::u16string) and QString. Both hold UTF-16,
// so nothing is re-encoded.
#pragma once

#include <QString>

#include <string>
#include <string_view>

inline QString Qs(std::u16string_view text) {
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}
inline std::u16string U16s(const QString& text) { return text.toStdU16String(); }
