// The application (CTalikoApp): the start-up sequence of the desktop program.
//
// InitInstance runs, in this order: the machine identity is derived and kept for the run; the
// usage-agreement text is prepared (version placeholders replaced); the character-set table is
// built; the settings services get the program's prompter and a session tree on the data root; the
// main frame is created (making its global settings pane fills the built-in defaults and reads the
// global configuration), titled and shown; the agreement gate runs; the stored-password protection
// notices are shown; the status bar says "欢迎使用Taliko!"; the command line is applied; the main
// frame gets the focus. It gives false when the program is to end (the user declined the
// agreement).
//
// The agreement gate. Acceptance is remembered in the global configuration, per machine and per
// agreement version: "软件/使用协议版本" holds the version text and "软件/使用协议接受" the version
// text scrambled with the machine identity; the agreement counts as accepted when both match. An
// accepted agreement shows the home page modelessly and goes on; otherwise the home page runs
// modally and only a ticked "确定" goes on, after which the acceptance is stored and the global
// configuration saved.
//
// For tests and unattended screenshots the environment variable TALIKO_ACCEPT_AGREEMENT=1 skips
// the gate for the run (nothing is stored, the home page is not shown).
#pragma once

#include <QPointer>

#include <memory>
#include <optional>
#include <string>

#include "settings/machine_identity.h"

class CMainFrame;
class QWidget;
class xFrmHomePage;
class xPrompter;
class xQtPrompter;
class xSessionFolderTree;

struct xAppOptions {
    xPrompter* prompter = nullptr;           // null: message boxes
    std::u16string dataRoot;                 // empty: the data root of the run
    std::u16string commandLine;              // the program's arguments as one line
    bool skipAgreementGate = false;          // TALIKO_ACCEPT_AGREEMENT=1
    std::optional<xMachineIdentity> identity;  // tests: instead of deriving it
};

class CTalikoApp {
public:
    explicit CTalikoApp(xAppOptions options);
    ~CTalikoApp();
    CTalikoApp(const CTalikoApp&) = delete;
    CTalikoApp& operator=(const CTalikoApp&) = delete;

    // The options of a real run: arguments and environment.
    static xAppOptions OptionsFromEnvironment(int argc, char** argv);

    bool InitInstance();
    // Qt's own texts in Simplified Chinese (qtbase_zh_CN of Debian's Qt translations), once per
    // process; without the translation file they stay in English.
    static void LoadQtTranslations();
    bool initialised() const { return initialised_; }

    CMainFrame* mainFrame() const { return frame_.get(); }
    xFrmHomePage* homePage() const;
    const std::u16string& agreementText() const { return agreementText_; }

    // The agreement gate's memory in the global configuration.
    static bool AgreementAccepted();
    static void StoreAgreementAcceptance();
    // Scramble(feature-prompt text, machine identity): the protection question has been answered.
    static std::u16string FeatureMarker();

private:
    bool RunAgreementGate();
    void ShowProtectionNotices();

    xAppOptions options_;
    std::unique_ptr<xQtPrompter> ownPrompter_;
    xPrompter* prompter_ = nullptr;
    std::unique_ptr<xSessionFolderTree> tree_;
    std::unique_ptr<CMainFrame> frame_;
    std::u16string agreementText_;
    bool initialised_ = false;
};
