/*
 * Shows the settings rows held by core_ as a two-column tree and lets the user change them in
 * place or through dialogs. The tree items only mirror core_.rows(): items_ runs parallel to it,
 * and the row index stored in an item under kRowRole leads back. A click on a value goes to
 * clickRow(), which opens a dialog or starts an editor made by xPropertyDelegate; the delegate
 * hands the edited text to commit(), which passes real changes to core_. BuildPane() has to run
 * before there is a row to show or edit.
 */
#include "gui/settings/properties_wnd.h"

#include <QColorDialog>
#include <QComboBox>
#include <QDialog>
#include <QFontDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QMenu>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "gui/dialog_buttons.h"
#include "gui/qt_text.h"
#include "gui/settings/serial_line_panel.h"
#include "gui/terminal/term_font.h"
#include "settings/schema.h"
#include "settings/session_info.h"

namespace {

// Both texts are shown in the colour list and compared again in commit(), so the list and the
// comparison must share these constants.
const QString kCustomColour = QStringLiteral("自定义...");
const QString kDefaultChoice = QStringLiteral("默认");
// Item data role of the row index. It is set on both columns, because rowOf() reads column 0 and
// the delegate is asked about column 1.
constexpr int kRowRole = Qt::UserRole + 1;

// Keeps the last six digits and fills up with zeros on the left, so "FF" becomes #0000FF and an
// empty text becomes black.
QColor ColourOf(const std::u16string& rrggbb) {
    return QColor(QStringLiteral("#") + Qs(rrggbb).right(6).rightJustified(6, u'0'));
}

// Gives six upper-case digits without the "#", for example "FF8000". The colour list is filled in
// this form, and row values are looked up in it.
QString HexOf(const QColor& c) { return c.name(QColor::HexRgb).mid(1).toUpper(); }

// With a one-pixel pen, drawRect() covers one pixel more than the width and height given, so 15 by
// 11 frames the whole 16 by 12 pixmap. The grey frame keeps a white swatch visible on a white
// list.
QIcon Swatch(const QColor& colour) {
    QPixmap pixmap(16, 12);
    pixmap.fill(colour);
    QPainter painter(&pixmap);
    painter.setPen(Qt::gray);
    painter.drawRect(0, 0, 15, 11);
    return QIcon(pixmap);
}

// The order of one SSH algorithm list: the items moved up and down.
class xFrmAlgorithmOrder : public QDialog {
public:
    // The list widget holds a working copy of the order. The caller reads items() after an
    // accepted exec(), so a cancel simply drops the copy.
    xFrmAlgorithmOrder(const std::u16string& list, const std::vector<std::u16string>& items, QWidget* parent)
        : QDialog(parent) {
        setWindowTitle(QStringLiteral("调整顺序: ") + Qs(list));
        list_ = new QListWidget(this);
        for (const auto& item : items) list_->addItem(Qs(item));
        auto* up = new QPushButton(QStringLiteral("上移"), this);
        auto* down = new QPushButton(QStringLiteral("下移"), this);
        connect(up, &QPushButton::clicked, this, [this] { move(-1); });
        connect(down, &QPushButton::clicked, this, [this] { move(1); });
        auto* side = new QVBoxLayout;
        side->addWidget(up);
        side->addWidget(down);
        side->addStretch();
        auto* body = new QHBoxLayout;
        body->addWidget(list_);
        body->addLayout(side);
        auto* buttons = OkCancelButtons(this);
        auto* layout = new QVBoxLayout(this);
        layout->addLayout(body);
        layout->addWidget(buttons);
        resize(420, 360);
    }
    std::vector<std::u16string> items() const {
        std::vector<std::u16string> out;
        for (int i = 0; i < list_->count(); ++i) out.push_back(U16s(list_->item(i)->text()));
        return out;
    }

private:
    // Does nothing without a current item (row -1) or when the step would leave the list.
    void move(int step) {
        const int row = list_->currentRow();
        const int to = row + step;
        if (row < 0 || to < 0 || to >= list_->count()) return;
        // The item is taken out before it is put back, so `to` counts in the shortened list. With
        // A, B, C and A moved down, B, C remain and inserting at 1 gives B, A, C.
        list_->insertItem(to, list_->takeItem(row));
        // The selection follows the item, so repeated clicks keep moving the same one.
        list_->setCurrentRow(to);
    }
    QListWidget* list_;
};

}  // namespace

const std::vector<QColor>& StandardColours() {
    static const std::vector<QColor> colours = {
        QColor(0, 0, 0),       QColor(128, 0, 0),     QColor(0, 128, 0),   QColor(128, 128, 0),
        QColor(0, 0, 128),     QColor(128, 0, 128),   QColor(0, 128, 128), QColor(192, 192, 192),
        QColor(128, 128, 128), QColor(255, 0, 0),     QColor(0, 255, 0),   QColor(255, 255, 0),
        QColor(0, 0, 255),     QColor(255, 0, 255),   QColor(0, 255, 255), QColor(255, 255, 255)};
    return colours;
}

// ---------------------------------------------------------------------------------------------
// CPropertiesWnd

CPropertiesWnd::CPropertiesWnd(xSessionInfo& settings, bool global, xWindowLink* owner, xPrompter& prompter,
                               QWidget* parent)
    : QWidget(parent), core_(settings, global, owner, prompter, this) {
    tree_ = new QTreeWidget(this);
    tree_->setColumnCount(2);
    tree_->setHeaderLabels({QStringLiteral("Property"), QStringLiteral("Value")});
    tree_->setItemDelegate(new xPropertyDelegate(*this));
    // These triggers reach the delegate without passing through clickRow(), so createEditor()
    // itself has to refuse the rows that have a dialog of their own.
    tree_->setEditTriggers(QAbstractItemView::EditKeyPressed | QAbstractItemView::SelectedClicked |
                           QAbstractItemView::DoubleClicked);
    tree_->setAlternatingRowColors(true);
    tree_->setIndentation(12);
    tree_->setUniformRowHeights(true);
    tree_->header()->setSectionResizeMode(0, QHeaderView::Interactive);
    tree_->header()->setStretchLastSection(true);
    tree_->setColumnWidth(0, 170);
    description_ = new QLabel(this);
    description_->setWordWrap(true);
    description_->setFrameShape(QFrame::StyledPanel);
    description_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    description_->setMinimumHeight(72);
    // describe() builds its text with markup, so everything taken from a row must be escaped
    // there.
    description_->setTextFormat(Qt::RichText);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->addWidget(tree_, 1);
    layout->addWidget(description_);

    // Only a click on the value column acts; a click on the name just selects the row and shows
    // its description.
    connect(tree_, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* item, int column) {
        const int row = rowOf(item);
        if (row < 0 || column != 1) return;
        clickRow(core_.rows()[row].key);
    });
    connect(tree_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) { describe(item); });
    connect(tree_, &QTreeWidget::itemExpanded, this, [this] { fitNameColumn(false); });
    // Secret rows never show what they hold, and their editors start empty: forgetting a stored
    // secret is a command of its own.
    tree_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(tree_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        const int row = rowOf(tree_->itemAt(at));
        if (!core_.CanClearSecret(row)) return;
        QMenu menu(tree_);
        menu.addAction(QStringLiteral("清除"), this, [this, row] { core_.ClearSecret(row); });
        // For a scroll area such as the tree, the position arrives in viewport coordinates, so it
        // is mapped from the viewport and not from the tree.
        menu.exec(tree_->viewport()->mapToGlobal(at));
    });

    // The choosers are kept as function objects, so others can be set in their place; the code
    // that calls them copes with an empty one. They return nullopt for a cancel, which keeps it
    // apart from an accepted but empty answer.
    pickFont = [this](const QFont& current) -> std::optional<QFont> {
        bool ok = false;
        QFont font = QFontDialog::getFont(&ok, current, this, QStringLiteral("字体"));
        if (!ok) return std::nullopt;
        return font;
    };
    pickColour = [this](const QColor& current) -> std::optional<QColor> {
        QColor colour = QColorDialog::getColor(current, this, QStringLiteral("颜色"));
        // QColorDialog reports a cancel as an invalid colour.
        if (!colour.isValid()) return std::nullopt;
        return colour;
    };
    editText = [this](const QString& caption, const QString& text) -> std::optional<QString> {
        bool ok = false;
        QString result = QInputDialog::getMultiLineText(this, caption, caption, text, &ok);
        if (!ok) return std::nullopt;
        return result;
    };
    editAlgorithmList = [this](const std::u16string& list, const std::vector<std::u16string>& items)
        -> std::optional<std::vector<std::u16string>> {
        xFrmAlgorithmOrder dialog(list, items, this);
        if (dialog.exec() != QDialog::Accepted) return std::nullopt;
        return dialog.items();
    };
}

void CPropertiesWnd::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The names show whole where the pane allows (two thirds of it at most), so the values stay
    // in sight too.
    fitNameColumn(true);
}

// Rebuilds the tree from a schema; an empty argument means the built-in SchemaText(). The items
// are made from whatever rows the core holds afterwards, also when it returns false, and that
// result is passed on. items_ is emptied together with the tree, since clear() deletes the items
// it points to.
bool CPropertiesWnd::BuildPane(const std::string& schemaGbk) {
    tree_->clear();
    items_.clear();
    const bool ok = core_.BuildPane(schemaGbk.empty() ? SchemaText() : schemaGbk);
    const auto& rows = core_.rows();
    // Null entries mark rows whose item is not made yet; showRow() and expandRow() skip them.
    items_.resize(rows.size(), nullptr);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const xPaneRow& row = rows[i];
        // A parent must stand before its children in the rows: items_[row.parent] would otherwise
        // still be null and the new item would belong to no tree. A negative parent means a
        // top-level row.
        QTreeWidgetItem* item = row.parent < 0 ? new QTreeWidgetItem(tree_) : new QTreeWidgetItem(items_[row.parent]);
        items_[i] = item;
        item->setText(0, Qs(row.name));
        item->setData(0, kRowRole, static_cast<int>(i));
        item->setData(1, kRowRole, static_cast<int>(i));
        item->setToolTip(0, row.description.empty() ? Qs(row.name) : Qs(row.name) + u'\n' + Qs(row.description));
        if (row.kind == xRowKind::Group) {
            QFont bold = item->font(0);
            bold.setBold(true);
            item->setFont(0, bold);
            // This takes effect only for an item that is already in the tree, which the
            // constructor call above has seen to.
            item->setFirstColumnSpanned(true);
        } else {
            // Groups do not get this flag, so the view starts no editor on them. The flag holds
            // for the whole item, which is why createEditor() has to turn the name column away.
            item->setFlags(item->flags() | Qt::ItemIsEditable);
            showRow(static_cast<int>(i));
        }
        item->setHidden(row.hidden);
    }
    // Groups are opened in a second pass, once all their children are in the tree.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].kind == xRowKind::Group) items_[i]->setExpanded(rows[i].expanded);
    }
    // Opening groups can only widen the name column through fitNameColumn(false); this call fits
    // it anew and may narrow it as well.
    fitNameColumn(true);
    return ok;
}

bool CPropertiesWnd::SetRowValue(const std::u16string& key, const std::u16string& value, bool notify) {
    return core_.SetRowValue(key, value, notify);
}

bool CPropertiesWnd::ApplyQuickConnection(const std::vector<std::pair<std::u16string, std::u16string>>& values) {
    return core_.ApplyQuickConnection(values);
}

QTreeWidgetItem* CPropertiesWnd::item(const std::u16string& key) const {
    const int row = core_.FindRow(key);
    return row < 0 ? nullptr : items_[row];
}

// Returns the text as displayed, not the stored value: a colour left at its default reads like "默认
// (00FF00)". An unknown key gives an empty string.
QString CPropertiesWnd::shownValue(const std::u16string& key) const {
    QTreeWidgetItem* i = item(key);
    return i ? i->text(1) : QString();
}

// Returns -1 for a null item, for one without a stored index and for an index beyond the core's
// rows, so callers need to test only for a negative row.
int CPropertiesWnd::rowOf(const QTreeWidgetItem* item) const {
    if (!item) return -1;
    bool ok = false;
    const int row = item->data(0, kRowRole).toInt(&ok);
    return ok && row >= 0 && row < static_cast<int>(core_.rows().size()) ? row : -1;
}

// Copies a row's value from the core into its item. The index must be valid for both core_.rows()
// and items_; rowChanged() checks it for calls from outside.
void CPropertiesWnd::showRow(int index) {
    const xPaneRow& row = core_.rows()[index];
    QTreeWidgetItem* item = items_[index];
    if (!item) return;
    if (row.kind == xRowKind::Colour) {
        item->setIcon(1, Swatch(ColourOf(row.value)));
        // The prefix and the space after it matter: commit() recognises this form as the default
        // when it comes back as text.
        item->setText(1, row.colourIsDefault ? kDefaultChoice + QStringLiteral(" (") + Qs(row.value) + u')'
                                             : Qs(row.value));
    } else {
        // The value is shown as the core gives it, for Secret rows too, so whatever hides a secret
        // must already be in row.value.
        item->setText(1, Qs(row.value));
    }
}

void CPropertiesWnd::describe(QTreeWidgetItem* item) {
    const int row = rowOf(item);
    if (row < 0) {
        description_->clear();
        return;
    }
    const xPaneRow& r = core_.rows()[row];
    QString text = QStringLiteral("<b>") + Qs(r.name).toHtmlEscaped() + QStringLiteral("</b>");
    if (!r.description.empty()) {
        // The text is escaped first and the line breaks are put in afterwards; the other way round
        // the <br> tags would be escaped and shown as text.
        text += QStringLiteral("<br>") + Qs(r.description).toHtmlEscaped().replace(u'\n', QStringLiteral("<br>"));
    }
    description_->setText(text);
}

// The index is checked against items_ and not against the core's rows: while BuildPane() has the
// core building, items_ is empty and a report about a row is ignored.
void CPropertiesWnd::rowChanged(int index) {
    if (index >= 0 && index < static_cast<int>(items_.size())) showRow(index);
}

void CPropertiesWnd::expandRow(int index) {
    if (index >= 0 && index < static_cast<int>(items_.size()) && items_[index]) items_[index]->setExpanded(true);
}

// The cast is needed because QTreeView makes sizeHintForColumn() protected while QAbstractItemView
// has it public; the virtual call still reaches the tree's own version.
void CPropertiesWnd::fitNameColumn(bool resized) {
    // Setting names show whole (up to two thirds of the pane; the values keep the rest).
    const int wanted = static_cast<QAbstractItemView*>(tree_)->sizeHintForColumn(0) + tree_->indentation();
    // In a pane 600 wide the names get 400 at most, so a wanted 250 stays 250 and a wanted 450
    // becomes 400. The floor of 100 wins in a very narrow pane: at 120 wide, two thirds would be
    // only 80.
    const int most = std::max(100, width() * 2 / 3);
    const int fitted = std::min(wanted, most);
    // A resize fits the column anew; a group opened only widens it.
    if (resized || fitted > tree_->columnWidth(0)) tree_->setColumnWidth(0, std::max(100, fitted));
}

// Falls back to 96 when the device reports no resolution, so the conversion from points to pixels
// in clickRow() does not yield a zero height.
double CPropertiesWnd::verticalDpi() const { return logicalDpiY() > 0 ? logicalDpiY() : 96; }

// Without an editor set, the answer is the same as for a cancelled dialog.
std::optional<std::vector<std::u16string>> CPropertiesWnd::editAlgorithms(const std::u16string& list,
                                                                          const std::vector<std::u16string>& items) {
    return editAlgorithmList ? editAlgorithmList(list, items) : std::nullopt;
}

// Carries out a click on a value. Kinds with a dialog do all their work in the switch and return;
// those that break go on to editItem(), which asks the delegate for an in-place editor. An unknown
// key does nothing.
void CPropertiesWnd::clickRow(const std::u16string& key) {
    const int index = core_.FindRow(key);
    if (index < 0) return;
    const xPaneRow& row = core_.rows()[index];
    QTreeWidgetItem* item = items_[index];
    tree_->setCurrentItem(item, 1);
    switch (row.kind) {
        case xRowKind::Group: return;
        case xRowKind::Font: {
            const xPaneFont current = core_.CurrentFont();
            // The dialog starts at the font the window draws with.
            QFont font = TerminalFont(Qs(current.face), 16, current.weight > 400, current.italic);
            // The size given to TerminalFont() is only a start; the font size from the settings
            // replaces it here, in points.
            font.setPointSize(static_cast<int>(core_.settings().GetFontSize()));
            // TerminalFont() is told only whether the font is bold, so the exact weight is set
            // afterwards. It is held within 100 to 900: a stored 0 becomes 100, and 700 stays.
            font.setWeight(static_cast<QFont::Weight>(std::clamp<long>(current.weight, 100, 900)));
            // The dialog opens on the face the window draws with, in its own style of that weight
            // and slant (a face that is not installed here stands as the installed one, upright).
            const QString family = font.families().value(0);
            const QString style = NearestStyle(family, font.weight(), current.italic);
            // Without a matching style name, the weight and slant set on the font decide alone.
            if (!style.isEmpty()) font.setStyleName(style);
            if (!pickFont) return;
            const std::optional<QFont> chosen = pickFont(font);
            if (!chosen) return;
            xPaneFont f;
            f.face = U16s(chosen->family());
            // The height is passed on as a negative number of pixels. A font chosen in points has
            // a pixelSize() of -1 and is converted: 12 points at 96 DPI are 12 * 96 / 72 = 16
            // pixels, so the height is -16.
            f.height = chosen->pixelSize() > 0
                           ? -chosen->pixelSize()
                           : -static_cast<long>(std::lround(chosen->pointSizeF() * verticalDpi() / 72.0));
            f.weight = chosen->weight();
            f.italic = chosen->italic();
            core_.SetFont(f);
            return;
        }
        case xRowKind::Password: core_.EditSessionPassword(); return;
        case xRowKind::Notes: {
            if (!editText) return;
            const std::optional<QString> text = editText(Qs(row.name), Qs(core_.NotesText()));
            // This tests whether the dialog was accepted, not whether there is text, so notes can
            // be emptied; a cancel leaves them alone.
            if (text) core_.SetNotes(U16s(*text));
            return;
        }
        case xRowKind::PrivateKey: {
            if (!editText) return;
            // The editor starts empty instead of showing the stored key, so an accepted text is
            // passed on as a whole new key and not as an edit of the old one.
            const std::optional<QString> text = editText(QStringLiteral("SSH_Private_Key"), QString());
            if (text) core_.SetPrivateKey(U16s(*text));
            return;
        }
        case xRowKind::Secret:
            // The protection password of the global settings is changed in a dialog of its own;
            // the other secrets break out of the switch and get an in-place field.
            if (core_.isGlobal() && row.key == xSessionInfo::NormalizeKey(u"会话配置/保护密码/密码")) {
                core_.EditProtectionPassword();
                return;
            }
            break;
        // This has to come before editItem(), since createEditor() fills its list from
        // row.choices.
        case xRowKind::Algorithms: core_.PrepareAlgorithmChoices(index); break;
        default:
            // When the core refuses, the return skips editItem() below, so the click opens no
            // list.
            if (core_.isGlobal() && row.key == xSessionInfo::NormalizeKey(u"会话配置/保护密码/保护类型") &&
                !core_.MayEditProtectionType()) {
                return;
            }
            break;
    }
    tree_->editItem(item, 1);
}

// Takes the text of a finished editor and decides whether it is a change at all. Nothing is
// written to the tree item here: the item follows when showRow() runs for the row, so it shows
// what the core accepted and not what was typed.
void CPropertiesWnd::commit(int index, const QString& text) {
    if (index < 0 || index >= static_cast<int>(core_.rows().size())) return;
    const xPaneRow& row = core_.rows()[index];
    const std::u16string value = U16s(text);
    if (row.kind == xRowKind::Secret) {
        core_.SetRowValue(row.key, value, true);  // an empty field or a mask changes nothing
        return;
    }
    if (row.kind == xRowKind::Colour) {
        // The pane is the timer's context, so Qt drops the call if the pane is destroyed first.
        // The row is fetched again inside the call, because the reference held here ends with
        // commit().
        if (text == kCustomColour) {
            // The colour dialog opens once the list has closed.
            QTimer::singleShot(0, this, [this, index] {
                const xPaneRow& r = core_.rows()[index];
                if (!pickColour) return;
                const std::optional<QColor> colour = pickColour(ColourOf(r.value));
                if (colour) core_.SetRowValue(r.key, U16s(HexOf(*colour)), true);
            });
            return;
        }
        // Accepts both the bare list entry and the displayed form "默认 (RRGGBB)". The space is part
        // of the test, so a text that merely begins with the same characters does not count.
        const bool toDefault = text == kDefaultChoice || text.startsWith(kDefaultChoice + u' ');
        if (toDefault && row.colourIsDefault) return;
        // The same digits count as unchanged only if the colour was already set explicitly. If the
        // row stands at its default 000000 and the user picks 000000, the value goes through and
        // becomes a colour of its own.
        if (!toDefault && !row.colourIsDefault && value == row.value) return;
        // An empty value is how a colour row is sent back to its default.
        core_.SetRowValue(row.key, toDefault ? std::u16string() : value, true);
        return;
    }
    if (value == row.value) return;  // left as it was
    if (row.kind == xRowKind::Algorithms) {
        // The list editor opens once the choice list has closed.
        const std::u16string key = row.key;
        // The key and the value are captured as copies, since `row` refers into the core's rows
        // and may no longer be valid when the timer fires.
        QTimer::singleShot(0, this, [this, key, value] { core_.SetRowValue(key, value, true); });
        return;
    }
    core_.SetRowValue(row.key, value, true);
}

// Returns before the handler has run: the message is copied and delivered from the event loop, and
// not at all if this object is destroyed first. The second copy is there because the captured one
// is const inside the lambda and handler_ gets one it may change.
void xCallbackLink::post(const xWindowMessage& message) {
    QTimer::singleShot(0, this, [this, message] {
        xWindowMessage m = message;
        handler_(m);
    });
}

// ---------------------------------------------------------------------------------------------
// xPropertyDelegate

QWidget* xPropertyDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex& index) const {
    if (index.column() != 1) return nullptr;
    bool ok = false;
    const int r = index.data(kRowRole).toInt(&ok);
    if (!ok || r < 0 || r >= static_cast<int>(pane_.core().rows().size())) return nullptr;
    const xPaneRow& row = pane_.core().rows()[r];
    // createEditor() is const, but the commitData and closeEditor signals are not, so the combo
    // box handler needs a non-const delegate.
    auto* self = const_cast<xPropertyDelegate*>(this);
    // Commits a list choice at once instead of waiting for the focus to leave. `activated` is sent
    // for the user's choices and not for setCurrentIndex(), so filling the box in setEditorData()
    // commits nothing. The commit comes before the close because setModelData() still has to read
    // the box.
    auto commitOnChoice = [self](QComboBox* box) {
        QObject::connect(box, &QComboBox::activated, box, [self, box] {
            emit self->commitData(box);
            emit self->closeEditor(box);
        });
    };
    switch (row.kind) {
        case xRowKind::Text: return new QLineEdit(parent);
        case xRowKind::Secret: {
            if (row.key == xSessionInfo::NormalizeKey(u"会话配置/保护密码/密码")) return nullptr;  // it has its dialog
            auto* edit = new QLineEdit(parent);
            edit->setEchoMode(QLineEdit::Password);
            return edit;
        }
        case xRowKind::Number: {
            // Any number can be typed: one outside the row's bounds is refused by the pane with a
            // message naming the bounds, never clamped or turned into "默认" without a word.
            auto* spin = new QSpinBox(parent);
            // The minimum, -1, stands for "not set" and is displayed as "默认", which leaves 0
            // usable as a real number. setEditorData() and setModelData() both rely on this.
            spin->setRange(-1, 99999999);
            spin->setSpecialValueText(kDefaultChoice);
            return spin;
        }
        case xRowKind::KeyBytes:
            // Key bytes are typed freely when the row offers no choices; otherwise the row gets
            // the same list as the choice rows.
            if (row.choices.empty()) return new QLineEdit(parent);
            [[fallthrough]];
        case xRowKind::Choice:
        case xRowKind::Algorithms: {
            auto* box = new QComboBox(parent);
            for (const auto& choice : row.choices) box->addItem(Qs(choice));
            // The devices are asked for whenever this editor is made, and they follow the row's
            // own choices.
            if (row.key == xSessionInfo::NormalizeKey(u"会话配置/连接配置/通信口/名称")) box->addItems(SerialDevices());
            box->setEditable(row.editable);
            box->setMaxVisibleItems(20);
            commitOnChoice(box);
            return box;
        }
        case xRowKind::Colour: {
            auto* box = new QComboBox(parent);
            // The default must stay the first entry: setEditorData() selects it by index 0.
            box->addItem(Swatch(ColourOf(row.defaultColour)), kDefaultChoice);
            for (const QColor& c : StandardColours()) box->addItem(Swatch(c), HexOf(c));
            // A colour outside the standard ones, such as 123456, gets an entry of its own, so
            // that setEditorData() can find and select it. The search is case-sensitive.
            if (!row.colourIsDefault && box->findText(Qs(row.value)) < 0) {
                box->addItem(Swatch(ColourOf(row.value)), Qs(row.value));
            }
            box->addItem(kCustomColour);
            // Enough to show the list without scrolling: the default, 16 standard colours, perhaps
            // the row's own colour and the custom entry make 19 at most.
            box->setMaxVisibleItems(20);
            commitOnChoice(box);
            return box;
        }
        default: return nullptr;  // rows with a dialog of their own
    }
}

void xPropertyDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
    const int r = index.data(kRowRole).toInt();
    const xPaneRow& row = pane_.core().rows()[r];
    if (auto* edit = qobject_cast<QLineEdit*>(editor)) {
        edit->setText(row.kind == xRowKind::Secret ? QString() : Qs(row.value));  // secrets start empty
    } else if (auto* spin = qobject_cast<QSpinBox*>(editor)) {
        // Parsed as a 64-bit number, so that a value too large for the spin box is noticed before
        // it is narrowed to int. Unset, negative and too large values all show as "默认"; "8080"
        // shows as 8080.
        const long long n = ParseDecimal(row.value);
        spin->setValue(xSessionInfo::IsUnset(Trim(row.value)) || n < 0 || n > spin->maximum() ? spin->minimum()
                                                                                              : static_cast<int>(n));
    } else if (auto* box = qobject_cast<QComboBox*>(editor)) {
        if (row.kind == xRowKind::Colour) {
            const int i = row.colourIsDefault ? 0 : box->findText(Qs(row.value));
            // A colour that is not found gives -1, which would leave the box without a selection;
            // it falls back to the first entry.
            box->setCurrentIndex(std::max(0, i));
        } else {
            SelectChoice(box, Qs(row.value));
        }
    }
}

// The model argument is left unused on purpose: the text goes to commit(), so the core decides
// about it before the tree shows it. An editor of another type commits nothing.
void xPropertyDelegate::setModelData(QWidget* editor, QAbstractItemModel*, const QModelIndex& index) const {
    const int r = index.data(kRowRole).toInt();
    QString text;
    if (auto* edit = qobject_cast<QLineEdit*>(editor)) {
        text = edit->text();
    } else if (auto* spin = qobject_cast<QSpinBox*>(editor)) {
        // Turns the minimum back into the default text, so -1 is handed on as "默认" and 0 as "0".
        text = spin->value() == spin->minimum() ? kDefaultChoice : QString::number(spin->value());
    } else if (auto* box = qobject_cast<QComboBox*>(editor)) {
        text = box->currentText();
    } else {
        return;
    }
    pane_.commit(r, text);
}
