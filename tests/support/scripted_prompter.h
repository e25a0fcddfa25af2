// A prompter for tests: records every message and question and answers questions from a script.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "base/prompter.h"

class ScriptedPrompter : public xPrompter {
public:
    struct Entry {
        std::u16string text;
        bool question;
    };

    // Answers given to the next questions, in order; when the script runs out `fallback` is given.
    std::deque<xAnswer> answers;
    xAnswer fallback = xAnswer::No;
    std::deque<int> choices;
    std::vector<Entry> seen;

    // Answers to login prompts, in order; when the script runs out the prompt is cancelled.
    struct LoginAnswer {
        bool ok = true;
        std::u16string value;
        bool save = false;
    };
    std::deque<LoginAnswer> logins;
    // The login prompts shown (as asked, before the answer was filled in).
    std::vector<xLoginRequest> loginsAsked;

    void Message(const std::u16string& text, const std::u16string&) override { seen.push_back({text, false}); }
    xAnswer Ask(const std::u16string& text, xButtons, const std::u16string&) override {
        seen.push_back({text, true});
        if (answers.empty()) return fallback;
        xAnswer a = answers.front();
        answers.pop_front();
        return a;
    }
    int Choose(const std::u16string& text, const std::vector<std::u16string>&, const std::u16string&) override {
        seen.push_back({text, true});
        if (choices.empty()) return -1;
        int c = choices.front();
        choices.pop_front();
        return c;
    }
    bool AskLogin(xLoginRequest& request) override {
        loginsAsked.push_back(request);
        if (logins.empty()) return false;
        LoginAnswer a = logins.front();
        logins.pop_front();
        if (!a.ok) return false;
        request.value = a.value;
        request.save = a.save;
        return true;
    }
    // Paths chosen in save dialogs, in order; when the script runs out the dialog is cancelled.
    std::deque<std::u16string> savePaths;
    // The filters and default extensions of the save dialogs shown.
    std::vector<std::pair<std::u16string, std::u16string>> saveDialogs;
    bool AskSavePath(const std::u16string& filter, const std::u16string& extension, std::u16string& path) override {
        saveDialogs.emplace_back(filter, extension);
        if (savePaths.empty()) return false;
        path = savePaths.front();
        savePaths.pop_front();
        return true;
    }
    int questions() const {
        int n = 0;
        for (auto& e : seen) n += e.question;
        return n;
    }
    std::u16string last() const { return seen.empty() ? std::u16string() : seen.back().text; }
};
