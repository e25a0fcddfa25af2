// The modal import dialog "会话导入": a source file or folder, the options "包括子目录",
// "文件类型" ("*.ini") and "逐个确认", and a read-only log. Each "导入" button runs the import
// (RunSessionImport) into a fresh "_导入的会话" folder of the folder selected in the session tree;
// the log is cleared before and ends with "导入完成。". User-interface thread.
#pragma once

#include <QDialog>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class xPrompter;
class xSessionTree;

class xFrmImport : public QDialog {
    Q_OBJECT
public:
    xFrmImport(xSessionTree& tree, xPrompter& prompter, QWidget* parent = nullptr);

    QLineEdit* filePath() const { return filePath_; }
    QLineEdit* folderPath() const { return folderPath_; }
    QCheckBox* includeSubfolders() const { return subfolders_; }
    QCheckBox* confirmEach() const { return confirm_; }
    QComboBox* fileType() const { return fileType_; }
    QPushButton* importFileButton() const { return importFile_; }
    QPushButton* importFolderButton() const { return importFolder_; }
    QString logText() const;

    void ImportFile();
    void ImportFolder();

private:
    void run(bool folder);
    void appendLog(const QString& line);

    xSessionTree& tree_;
    xPrompter& prompter_;
    QLineEdit* filePath_ = nullptr;
    QLineEdit* folderPath_ = nullptr;
    QCheckBox* subfolders_ = nullptr;
    QCheckBox* confirm_ = nullptr;
    QComboBox* fileType_ = nullptr;
    QPushButton* importFile_ = nullptr;
    QPushButton* importFolder_ = nullptr;
    QPlainTextEdit* log_ = nullptr;
};
