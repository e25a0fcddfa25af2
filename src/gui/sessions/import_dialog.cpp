/*
 * Builds the import window in code, with a file group, a folder group, shared options and a log,
 * and turns what the controls hold into one import request. Both import buttons meet in run(),
 * which reads the controls at the moment of the click, so no copy of the settings has to be kept
 * in step. RunSessionImport gets the request with the session tree and the prompter, and reports
 * back through a callback that adds lines to the log. The tree and the prompter are held by
 * reference, so both must outlive the dialog.
 */
#include "gui/sessions/import_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/qt_text.h"
#include "sessions/session_import.h"
#include "sessions/session_tree.h"

xFrmImport::xFrmImport(xSessionTree& tree, xPrompter& prompter, QWidget* parent)
    : QDialog(parent), tree_(tree), prompter_(prompter) {
    setWindowTitle(QStringLiteral("会话导入"));
    setModal(true);
    resize(560, 420);

    auto* fileBox = new QGroupBox(QStringLiteral("按文件导入"), this);
    filePath_ = new QLineEdit(fileBox);
    auto* browseFile = new QPushButton(QStringLiteral("..."), fileBox);
    browseFile->setFixedWidth(32);
    importFile_ = new QPushButton(QStringLiteral("导入"), fileBox);
    auto* fileRow = new QHBoxLayout(fileBox);
    fileRow->addWidget(filePath_, 1);
    fileRow->addWidget(browseFile);
    fileRow->addWidget(importFile_);

    auto* folderBox = new QGroupBox(QStringLiteral("按目录导入"), this);
    folderPath_ = new QLineEdit(folderBox);
    auto* browseFolder = new QPushButton(QStringLiteral("..."), folderBox);
    browseFolder->setFixedWidth(32);
    importFolder_ = new QPushButton(QStringLiteral("导入"), folderBox);
    subfolders_ = new QCheckBox(QStringLiteral("包括子目录"), folderBox);
    subfolders_->setChecked(true);
    fileType_ = new QComboBox(folderBox);
    // The entry's text goes into request.pattern as it stands, so a new entry has to be a usable
    // pattern and not a label.
    fileType_->addItem(QStringLiteral("*.ini"));
    auto* folderGrid = new QGridLayout(folderBox);
    // The path field spans columns 0 to 2, so that the check box, the label and the type list fit
    // below it in row 1.
    folderGrid->addWidget(folderPath_, 0, 0, 1, 3);
    folderGrid->addWidget(browseFolder, 0, 3);
    folderGrid->addWidget(importFolder_, 0, 4);
    folderGrid->addWidget(subfolders_, 1, 0);
    folderGrid->addWidget(new QLabel(QStringLiteral("文件类型"), folderBox), 1, 1, Qt::AlignRight);
    folderGrid->addWidget(fileType_, 1, 2);
    folderGrid->setColumnStretch(0, 1);

    confirm_ = new QCheckBox(QStringLiteral("逐个确认"), this);
    log_ = new QPlainTextEdit(this);
    log_->setReadOnly(true);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(fileBox);
    layout->addWidget(folderBox);
    layout->addWidget(confirm_);
    layout->addWidget(log_, 1);

    connect(browseFile, &QPushButton::clicked, this, [this] {
        const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("按文件导入"), filePath_->text(),
                                                          QStringLiteral("会话文件 (*.ini);;所有文件 (*)"));
        // A cancelled dialog returns an empty string; the path already in the field then stays.
        if (!path.isEmpty()) filePath_->setText(path);
    });
    connect(browseFolder, &QPushButton::clicked, this, [this] {
        const QString path = QFileDialog::getExistingDirectory(this, QStringLiteral("按目录导入"), folderPath_->text());
        if (!path.isEmpty()) folderPath_->setText(path);
    });
    connect(importFile_, &QPushButton::clicked, this, [this] { ImportFile(); });
    connect(importFolder_, &QPushButton::clicked, this, [this] { ImportFolder(); });
}

QString xFrmImport::logText() const { return log_->toPlainText(); }

void xFrmImport::appendLog(const QString& line) {
    // Every entry on a line of its own.
    log_->appendPlainText(line);
}

void xFrmImport::ImportFile() { run(false); }

void xFrmImport::ImportFolder() { run(true); }

// Only the path depends on the mode; the pattern and the options are filled in for a single file
// too.
void xFrmImport::run(bool folder) {
    xImportRequest request;
    request.folderMode = folder;
    request.path = U16s(folder ? folderPath_->text() : filePath_->text());
    request.pattern = U16s(fileType_->currentText());
    request.confirmEach = confirm_->isChecked();
    request.includeSubfolders = subfolders_->isChecked();
    log_->clear();
    RunSessionImport(tree_, prompter_, request, [this](const std::u16string& line) { appendLog(Qs(line)); });
    // Written as soon as the call returns: it marks the end of the run and says nothing about how
    // many sessions were taken over.
    appendLog(QStringLiteral("导入完成。"));
}
