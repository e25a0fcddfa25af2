/*
 * Maps a look's command number to a Qt style and a palette and applies both to the running
 * application. ApplyLook finds the entry in kStyles, sets style and palette and then stores the
 * number, which StoredLook reads back. Looks gives the captions for the same numbers, so a new
 * look needs an entry in both tables.
 */
#include "gui/app/looks.h"

#include <QApplication>
#include <QPalette>
#include <QSettings>
#include <QStyle>
#include <QStyleFactory>

namespace {

struct LookStyle {
    int command;
    const char* style;   // Qt style name
    QRgb window;         // window colour; 0 keeps the style's own palette
    QRgb text;
};

// Qt ships "Fusion" and "Windows"; the looks differ by style and by their palette.
const LookStyle kStyles[] = {
    {205, "Windows", 0, 0},
    {206, "Fusion", 0xF0F0F0, 0x000000},
    {207, "Fusion", 0xE3ECF7, 0x000000},
    {208, "Fusion", 0xF3EFE4, 0x000000},
    {209, "Fusion", 0xE6E8EC, 0x000000},
    {210, "Fusion", 0, 0},
    {215, "Fusion", 0xD5E4F2, 0x000000},
    {216, "Fusion", 0x353535, 0xF0F0F0},
    {217, "Fusion", 0xDCE0E6, 0x000000},
    {218, "Fusion", 0xDDEFEA, 0x000000},
    {219, "Fusion", 0xEEF3FA, 0x000000},
};

// Gives a pointer into the static table, or null for an unknown number; ApplyLook and StoredLook
// use the null to reject it.
const LookStyle* Find(int command) {
    for (const auto& s : kStyles) {
        if (s.command == command) return &s;
    }
    return nullptr;
}

QPalette PaletteFor(const LookStyle& look, QStyle* style) {
    QPalette p = style->standardPalette();
    if (look.window == 0) return p;
    const QColor window(look.window), text(look.text);
    // Decides how the remaining colours are derived. Look 216 has the window colour 0x353535 with
    // a lightness of 53, so it counts as dark and its text fields get a still darker base; 207 has
    // a lightness of 237 and gets white ones.
    const bool dark = window.lightness() < 128;
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Button, window);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::Base, dark ? window.darker(130) : QColor(Qt::white));
    p.setColor(QPalette::AlternateBase, dark ? window : window.lighter(105));
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::ToolTipBase, dark ? window : QColor(0xFFFFDC));
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::Highlight, dark ? QColor(0x2A82DA) : QColor(0x3875D7));
    p.setColor(QPalette::HighlightedText, Qt::white);
    return p;
}

}  // namespace

const std::vector<xLook>& Looks() {
    static const std::vector<xLook> looks = {
        {205, QStringLiteral("经典")},     {206, QStringLiteral("浅灰")},       {207, QStringLiteral("浅蓝")},
        {208, QStringLiteral("米色")},     {209, QStringLiteral("银灰")},       {210, QStringLiteral("标准")},
        {215, QStringLiteral("蓝色")},     {216, QStringLiteral("深色")},       {217, QStringLiteral("银色")},
        {218, QStringLiteral("水绿")},     {219, QStringLiteral("清爽")},
    };
    return looks;
}

int StoredLook() {
    const int look = QSettings().value(QStringLiteral("ApplicationLook"), kDefaultLook).toInt();
    // A stored value that is no number reads as 0, which is not in the table, and so gives the
    // default as well.
    return Find(look) ? look : kDefaultLook;
}

bool ApplyLook(int command) {
    const LookStyle* look = Find(command);
    if (!look) return false;
    QStyle* style = QStyleFactory::create(QString::fromLatin1(look->style));
    if (!style) style = QStyleFactory::create(QStringLiteral("Fusion"));
    if (!style) return false;
    QApplication::setStyle(style);  // the application takes ownership
    // Set even for looks without colours of their own: changing from 216 to 210 has to replace the
    // dark palette with the style's standard one.
    QApplication::setPalette(PaletteFor(*look, style));
    // Reached only once the look is in effect, so a failed change leaves the earlier choice
    // stored.
    QSettings().setValue(QStringLiteral("ApplicationLook"), command);
    return true;
}
