// taliko-tool run by the tests through the shell, as a user runs it.
#pragma once

#include <string>

// What a run printed (standard output and error together) and its exit status (−1 when it did not
// exit by itself).
struct ToolRun {
    int status;
    std::string out;
};

// Runs "taliko-tool ARGS" through /bin/sh, so ARGS may hold quoted words and redirections. `env`,
// when given ("NAME='value' ..."), stands before the program.
ToolRun RunTool(const std::string& args, const std::string& env = "");

// `text` in single quotes for the shell (it must hold no single quote).
std::string Quote(const std::string& text);
