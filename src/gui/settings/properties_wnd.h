// The settings pane (CPropertiesWnd): the property grid of a session or of the global configuration.
//
// A two-column tree ("Property", "Value") built from the settings schema by xSettingsPaneCore, with
// a description area below it. Each kind of row has its editor: a line edit for text, a spin box
// for numbers within their bounds ("默认" below the lowest), a list of choices (free text allowed
// unless the schema forbids it), a colour list ("默认", standard colours and "自定义...", which opens
// the colour dialog), the font dialog for the font row, an empty password field for the passphrase,
// the password dialog for the session and protection passwords, a text editor for the notes and the
// private key, and the list editor for the SSH algorithm orders. What an editor commits goes to the
// core, which stores it and runs the key's reaction; an editor left as it was changes nothing.
//
// Dialogs are reached through replaceable functions, so the widget tests drive every editor
// without a modal dialog. User-interface thread only.
#pragma once

#include <QColor>
#include <QFont>
#include <QStyledItemDelegate>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "settings/settings_pane.h"

class QLabel;
class QTreeWidget;
class QTreeWidgetItem;

class CPropertiesWnd : public QWidget, private xSettingsPaneHost {
    Q_OBJECT
public:
    // `owner`: the window told about changes. `global`: the pane of the global configuration.
    CPropertiesWnd(xSessionInfo& settings, bool global, xWindowLink* owner, xPrompter& prompter,
                   QWidget* parent = nullptr);

    // Builds the grid from the schema (the program's own when empty); false after a parse failure.
    bool BuildPane(const std::string& schemaGbk = std::string());
    bool built() const { return core_.built(); }
    bool SetRowValue(const std::u16string& key, const std::u16string& value, bool notify);
    bool ApplyQuickConnection(const std::vector<std::pair<std::u16string, std::u16string>>& values);

    xSettingsPaneCore& core() { return core_; }
    QTreeWidget* tree() const { return tree_; }
    QLabel* descriptionArea() const { return description_; }
    // The grid row of a setting or group; null when there is none.
    QTreeWidgetItem* item(const std::u16string& key) const;
    QString shownValue(const std::u16string& key) const;

    // A click on a row's value: dialog rows open their dialog, the others their editor.
    void clickRow(const std::u16string& key);
    // What a row's inline editor commits (the delegate calls this).
    void commit(int row, const QString& text);

    // The dialogs, replaceable for tests.
    std::function<std::optional<QFont>(const QFont& current)> pickFont;
    std::function<std::optional<QColor>(const QColor& current)> pickColour;
    // The notes editor (given the stored text) and the private-key editor (given nothing).
    std::function<std::optional<QString>(const QString& caption, const QString& text)> editText;
    std::function<std::optional<std::vector<std::u16string>>(const std::u16string& list,
                                                             const std::vector<std::u16string>& items)>
        editAlgorithmList;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void fitNameColumn(bool resized);
    void rowChanged(int index) override;
    void expandRow(int index) override;
    double verticalDpi() const override;
    std::optional<std::vector<std::u16string>> editAlgorithms(const std::u16string& list,
                                                              const std::vector<std::u16string>& items) override;
    void showRow(int index);
    void describe(QTreeWidgetItem* item);
    int rowOf(const QTreeWidgetItem* item) const;

    xSettingsPaneCore core_;
    QTreeWidget* tree_ = nullptr;
    QLabel* description_ = nullptr;
    std::vector<QTreeWidgetItem*> items_;
    friend class xPropertyDelegate;
};

// The inline editors of the grid's value column.
class xPropertyDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit xPropertyDelegate(CPropertiesWnd& pane) : QStyledItemDelegate(&pane), pane_(pane) {}
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;

private:
    CPropertiesWnd& pane_;
};

// A window link that hands every message to a function on the user-interface thread: at once for
// send, after what is already queued for post. The global settings pane tells the main frame
// through one.
class xCallbackLink : public QObject, public xWindowLink {
public:
    explicit xCallbackLink(std::function<void(xWindowMessage&)> handler, QObject* parent = nullptr)
        : QObject(parent), handler_(std::move(handler)) {}
    void post(const xWindowMessage& message) override;
    void send(xWindowMessage& message) override { handler_(message); }

private:
    std::function<void(xWindowMessage&)> handler_;
};

// The colours the colour rows offer besides "默认" and "自定义...".
const std::vector<QColor>& StandardColours();
