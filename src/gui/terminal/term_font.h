// The terminal font: a face name from the session settings turned into a font of this machine.
//
// Session files name Windows faces ("Courier New", "宋体", ...). A face installed here is used as
// it is; otherwise a fitting installed monospaced family stands in: Latin terminal faces map to
// DejaVu Sans Mono (or another monospaced family found), Chinese faces to Noto Sans Mono CJK SC.
// Characters the chosen family lacks (Chinese text in a Latin face) fall back to a CJK monospaced
// family. User-interface thread (the font database is not thread-safe).
#pragma once

#include <QFont>
#include <QString>
#include <QStringList>

// The installed family that stands for `face`.
QString ResolveTerminalFamily(const QString& face);

// The families tried in order for `face`: the resolved one, then the CJK fallback.
QStringList TerminalFamilies(const QString& face);

// A monospaced font of `face` at `pixelSize`.
QFont TerminalFont(const QString& face, int pixelSize, bool bold, bool italic);

// The style of `family` that is nearest to `weight` and upright (or slanted when `italic`), by its
// own name ("Book", "Regular", ...): a font dialog preselects the style by name, and a name it
// does not find leaves it at the family's first style, which may well be a slanted one.
QString NearestStyle(const QString& family, int weight, bool italic);
