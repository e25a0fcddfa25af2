/*
 * Runs the tool through popen and collects its merged output and exit status.
 */
#include "support/tool_run.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>

ToolRun RunTool(const std::string& args, const std::string& env) {
    std::string cmd = (env.empty() ? std::string() : env + " ") + TALIKO_TOOL_PATH + " " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    // Output was read to its end first, so the tool cannot block on a full pipe here.
    int status = pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string Quote(const std::string& text) { return "'" + text + "'"; }
