/*
 * Turns the face name of a session into families installed here and builds a font from them.
 * TerminalFont asks TerminalFamilies for an ordered list, whose first entry comes from
 * ResolveTerminalFamily and whose second, if present, covers Chinese text. Both walk fixed
 * candidate lists in which earlier entries win. NearestStyle stands apart and ranks the styles of
 * one family.
 */
#include "gui/terminal/term_font.h"

#include <QFontDatabase>
#include <QFontInfo>

#include <cstdlib>

namespace {

bool Installed(const QString& family) {
    if (family.isEmpty()) return false;
    const QStringList families = QFontDatabase::families();
    return families.contains(family, Qt::CaseInsensitive);
}

bool IsChineseFace(const QString& face) {
    static const QStringList chinese = {u"宋体"_qs,   u"新宋体"_qs, u"黑体"_qs,   u"仿宋"_qs,  u"楷体"_qs,
                                        u"微软雅黑"_qs, u"SimSun"_qs, u"NSimSun"_qs, u"SimHei"_qs, u"Microsoft YaHei"_qs,
                                        u"FangSong"_qs, u"KaiTi"_qs};
    if (chinese.contains(face, Qt::CaseInsensitive)) return true;
    for (QChar c : face) {
        if (c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF) return true;
    }
    return false;
}

QString FirstInstalled(const QStringList& candidates) {
    for (const QString& c : candidates) {
        if (Installed(c)) return c;
    }
    return {};
}

const QStringList& LatinCandidates() {
    static const QStringList list = {u"DejaVu Sans Mono"_qs, u"Liberation Mono"_qs, u"Noto Sans Mono"_qs,
                                     u"Ubuntu Mono"_qs, u"FreeMono"_qs, u"Noto Sans Mono CJK SC"_qs};
    return list;
}

const QStringList& CjkCandidates() {
    static const QStringList list = {u"Noto Sans Mono CJK SC"_qs, u"Noto Sans CJK SC"_qs,
                                     u"WenQuanYi Zen Hei Mono"_qs, u"AR PL UMing CN"_qs};
    return list;
}

}  // namespace

QString ResolveTerminalFamily(const QString& face) {
    const QString trimmed = face.trimmed();
    if (Installed(trimmed)) return trimmed;
    QString found = FirstInstalled(IsChineseFace(trimmed) ? CjkCandidates() : LatinCandidates());
    // Reached with a Chinese face when no CJK candidate is installed; the system's fixed font is
    // the last resort.
    if (found.isEmpty()) found = FirstInstalled(LatinCandidates());
    if (found.isEmpty()) found = QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
    return found;
}

QStringList TerminalFamilies(const QString& face) {
    QStringList families = {ResolveTerminalFamily(face)};
    const QString cjk = FirstInstalled(CjkCandidates());
    // The resolved family can itself be the CJK candidate, which must not be listed twice.
    if (!cjk.isEmpty() && !families.contains(cjk)) families << cjk;
    return families;
}

QFont TerminalFont(const QString& face, int pixelSize, bool bold, bool italic) {
    QFont font;
    font.setFamilies(TerminalFamilies(face));
    font.setStyleHint(QFont::Monospace, QFont::PreferDefault);
    font.setFixedPitch(true);
    // Qt accepts only pixel sizes above zero, so zero or a negative size becomes 16.
    font.setPixelSize(pixelSize > 0 ? pixelSize : 16);
    font.setBold(bold);
    font.setItalic(italic);
    font.setKerning(false);
    return font;
}

QString NearestStyle(const QString& family, int weight, bool italic) {
    QString best;
    int bestScore = 0;
    for (const QString& style : QFontDatabase::styles(family)) {
        // Slant first, then weight.
        // Oblique counts as slanted too (the database's italic() answers for italic faces only).
        const QFont face = QFontDatabase::font(family, style, 12);
        const bool slanted = face.style() != QFont::StyleNormal;
        // Weights differ by less than 1000, so a wrong slant outweighs them: for upright 700, an
        // upright 400 scores 300 and an oblique 700 scores 10000.
        const int score = (slanted != italic ? 10000 : 0) + std::abs(face.weight() - weight);
        // The first style is taken whatever its score; later ones must be strictly better, so ties
        // keep the earlier. A family without styles yields an empty string.
        if (best.isEmpty() || score < bestScore) {
            best = style;
            bestScore = score;
        }
    }
    return best;
}
