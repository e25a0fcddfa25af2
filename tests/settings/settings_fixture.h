// Shared set-up for settings-store tests: a data root in a temporary folder, a scripted prompter and
// the file-system session tree, installed as the settings services; the global and built-in
// defaults objects start empty.
#pragma once

#include <gtest/gtest.h>

#include "base/codepage.h"
#include "base/files.h"
#include "base/text.h"
#include "sessions/session_tree.h"
#include "settings/session_info.h"
#include "support/scripted_prompter.h"
#include "support/temp_dir.h"

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        xSessionInfo::ResetStatics();
        root = tmp.upath() + u"/Taliko文件";
        tree = std::make_unique<xSessionFolderTree>(root, prompter);
        ASSERT_TRUE(MakeFoldersFor(u"会话"));
        SetSettingsServices({&prompter, tree.get()});
    }
    void TearDown() override {
        SetSettingsServices({});
        xSessionInfo::ResetStatics();
    }
    bool MakeFoldersFor(const std::u16string& sub) { return MakeFolders(root + u"/" + sub); }
    // Path of a session file below the data root, as the program names it.
    std::u16string SessionPath(const std::u16string& name, const std::u16string& sub = u"会话") const {
        return root + u"/" + sub + u"/" + name + u".XML";
    }
    // Writes raw bytes as a session file and returns its path.
    std::u16string WriteSession(const std::u16string& name, const std::string& bytes) {
        std::u16string path = SessionPath(name);
        EXPECT_TRUE(WriteFileAtomically(path, bytes));
        return path;
    }
    std::string ReadBytes(const std::u16string& path) const {
        std::string out;
        ReadWholeFile(path, out);
        return out;
    }

    TempDir tmp;
    std::u16string root;
    ScriptedPrompter prompter;
    std::unique_ptr<xSessionFolderTree> tree;
};
