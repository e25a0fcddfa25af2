/*
 * Edits a copy of a trigger list in a table and builds a new list from the cells when it is asked
 * for. Filling, adding and removing rows keep a list of built-in flags in step with the table, one
 * flag for each row. Reading back pairs rows with the original records by identifier, which
 * supplies the fields the table doesn't show and tells whether anything stored has changed.
 * EditTriggers runs the whole course: show, read back, replace the window's list, then notify its
 * scripts.
 */
#include "gui/script/frm_trigger_editor.h"

#include <algorithm>

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "base/text.h"
#include "gui/qt_text.h"
#include "gui/terminal/talikoview.h"
#include "script/script_task.h"

namespace {
// The order is shared with the header labels and with the texts in fillRow, which are indexed by
// column minus kId: kPattern is 4, so it takes texts[3]. Change all three together.
enum Column { kEnabled, kId, kCategory, kDescription, kPattern, kSend, kTiming, kColumns };

std::u16string Cell(const QTableWidget* table, int row, int column) {
    const QTableWidgetItem* item = table->item(row, column);
    return item ? U16(item->text().toStdString()) : std::u16string();
}
}  // namespace

// original_ is a copy taken at opening and stays unedited, as the baseline that triggers()
// compares with.
xFrmTriggerEditor::xFrmTriggerEditor(const std::vector<xTriggerItem>& triggers, QWidget* parent)
    : QDialog(parent), original_(triggers), table_(new QTableWidget(0, kColumns, this)) {
    setWindowTitle(QStringLiteral("触发器"));
    table_->setHorizontalHeaderLabels({QStringLiteral("启用"), QStringLiteral("标识"), QStringLiteral("分类名"),
                                       QStringLiteral("描述"), QStringLiteral("触发字符串"), QStringLiteral("发送字符串"),
                                       QStringLiteral("触发时机")});
    table_->horizontalHeader()->setStretchLastSection(false);
    table_->horizontalHeader()->setSectionResizeMode(kSend, QHeaderView::Stretch);
    table_->verticalHeader()->setVisible(false);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    for (const auto& t : triggers) {
        const int row = table_->rowCount();
        table_->insertRow(row);
        fillRow(row, t);
        builtIn_.push_back(t.builtIn);
    }
    // Measures the cells, so it has to come after the rows are filled and before the widths are
    // capped.
    table_->resizeColumnsToContents();
    // Long patterns are read in their cells; the send string takes the rest of the width.
    // Descriptions are read whole (up to 360 pixels; the tip shows any longer one).
    for (int c = kId; c < kColumns; ++c)
        table_->setColumnWidth(c, std::min(table_->columnWidth(c), c == kDescription ? 360 : 180));

    auto* add = new QPushButton(QStringLiteral("添加"), this);
    auto* remove = new QPushButton(QStringLiteral("删除"), this);
    connect(add, &QPushButton::clicked, this, [this] { addTrigger(); });
    connect(remove, &QPushButton::clicked, this, [this] { removeSelected(); });
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("确定"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* row = new QHBoxLayout;
    row->addWidget(add);
    row->addWidget(remove);
    row->addStretch();
    row->addWidget(buttons);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(table_);
    layout->addLayout(row);
    resize(1080, 360);
}

// The row must already exist; the table takes ownership of the items. The check box cell is the
// same for built-in triggers, which is how they can still be switched while their other cells are
// locked.
void xFrmTriggerEditor::fillRow(int row, const xTriggerItem& t) {
    auto* enabled = new QTableWidgetItem;
    enabled->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    enabled->setCheckState(t.enabled ? Qt::Checked : Qt::Unchecked);
    table_->setItem(row, kEnabled, enabled);
    const std::u16string texts[] = {t.id, t.category, t.description, t.pattern, t.sendString, ToDecimal(t.timing)};
    for (int c = kId; c < kColumns; ++c) {
        auto* item = new QTableWidgetItem(Qs(texts[c - kId]));
        item->setToolTip(Qs(texts[c - kId]));
        if (t.builtIn) item->setFlags(item->flags() & ~Qt::ItemIsEditable);
        table_->setItem(row, c, item);
    }
}

void xFrmTriggerEditor::addTrigger() {
    // A new identifier not used yet (compared ignoring case).
    std::u16string id;
    // Takes the lowest free number: with Trig1 and trig3 in the table the result is Trig2. The
    // loop ends because the rows are finite.
    for (int n = 1;; ++n) {
        id = u"Trig" + ToDecimal(n);
        bool used = false;
        for (int r = 0; r < table_->rowCount(); ++r) used = used || EqualsIgnoreCase(Cell(table_, r, kId), id);
        if (!used) break;
    }
    xTriggerItem t;
    t.id = id;
    const int row = table_->rowCount();
    table_->insertRow(row);
    fillRow(row, t);
    // Goes with insertRow above; without it removeSelected would read the wrong flag or run past
    // the end.
    builtIn_.push_back(false);
    table_->setCurrentCell(row, kPattern);
}

void xFrmTriggerEditor::removeSelected() {
    const int row = table_->currentRow();
    // currentRow() is -1 when no cell is current, which must be caught before it is used as an
    // index.
    if (row < 0 || builtIn_[static_cast<std::size_t>(row)]) return;
    table_->removeRow(row);
    // Rows below the removed one move up by one, and erasing the flag moves theirs up alike.
    builtIn_.erase(builtIn_.begin() + row);
}

// Can be called repeatedly, since it changes neither the table nor the originals. The result
// follows the order of the rows.
std::vector<xTriggerItem> xFrmTriggerEditor::triggers(bool* storedChanged) const {
    std::vector<xTriggerItem> out;
    bool changed = false;
    for (int r = 0; r < table_->rowCount(); ++r) {
        const std::u16string id = Trim(Cell(table_, r, kId));
        const xTriggerItem* before = nullptr;
        for (const auto& t : original_)
            if (t.id == id) before = &t;
        // Starting from the original record keeps the fields that have no column. An identifier
        // not found among the originals starts from a default record.
        xTriggerItem t = before ? *before : xTriggerItem{};
        const bool enabled = table_->item(r, kEnabled)->checkState() == Qt::Checked;
        t.enabled = enabled;
        if (!t.builtIn) {
            // A user row with a blank identifier is left out; if it stood for an original trigger,
            // the loop at the end counts that as a removal.
            if (id.empty()) continue;
            t.id = id;
            t.category = Cell(table_, r, kCategory);
            t.description = Cell(table_, r, kDescription);
            t.pattern = Cell(table_, r, kPattern);
            t.sendString = Cell(table_, r, kSend);
            // Negative numbers become 0 before the cast; -5 would otherwise wrap to 4294967291 in
            // a 32-bit unsigned.
            t.timing = static_cast<unsigned>(std::max(0LL, ParseDecimal(Trim(Cell(table_, r, kTiming)))));
            // A user trigger switched here opens the same way next time.
            t.enableOnOpen = enabled;
            // The identifier needs no comparison: a new one has no original, and that alone counts
            // as a change. Switching a built-in trigger doesn't get here and so doesn't count.
            changed = changed || !before || before->category != t.category || before->description != t.description ||
                      before->pattern != t.pattern || before->sendString != t.sendString || before->timing != t.timing ||
                      before->enableOnOpen != t.enableOnOpen;
        }
        out.push_back(std::move(t));
    }
    // Removed triggers have no row left for the loop above to notice, so the originals are checked
    // against the result. Built-in ones are skipped because removeSelected refuses them.
    for (const auto& t : original_) {
        if (t.builtIn) continue;
        const bool kept = std::any_of(out.begin(), out.end(), [&](const xTriggerItem& o) { return o.id == t.id; });
        changed = changed || !kept;
    }
    if (storedChanged) *storedChanged = changed;
    return out;
}

// Cancelling leaves the list untouched. After "确定" it is replaced even when nothing stored
// changed, because a switched built-in trigger must still take effect; only the modified mark
// depends on the flag. The scripts are told last, once the new list is in place.
void EditTriggers(CTalikoView& view, QWidget* parent) {
    xFrmTriggerEditor editor(view.settings().Triggers(), parent);
    if (editor.exec() != QDialog::Accepted) return;
    bool changed = false;
    view.settings().Triggers() = editor.triggers(&changed);
    if (changed) view.settings().SetModified(true);
    view.scripts().TriggersEdited();
}
