// taliko-tool replay: standard input goes through a terminal's receive path in reads of --chunk
// bytes, and the result does not depend on where the reads end.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/temp_dir.h"
#include "support/tool_run.h"

namespace {

// Runs "taliko-tool replay ARGS < a file holding input" and returns what it printed.
std::string Replay(const std::string& input, const std::string& args) {
    TempDir tmp;
    const std::string file = tmp.path() + "/input";
    FILE* f = std::fopen(file.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return {};
    std::fwrite(input.data(), 1, input.size(), f);
    std::fclose(f);
    const ToolRun r = RunTool("replay " + args + " < " + Quote(file));
    EXPECT_EQ(r.status, 0) << "replay " << args << "\n" << r.out;
    return r.out;
}

TEST(ToolReplay, TheEndOfInputDeliversTheHeldBackTail) {
    // A read that fills the buffer is cut after its last LF, else its last ESC, and the rest waits
    // for the next read; at the end of input there is no next read.
    EXPECT_NE(Replay("ab\x1b[A", "--chunk 5").find("[光标] 行偏移 -1 列 2"), std::string::npos);

    // Escapes and ASCII text give the same result for every read size.
    for (const std::string input : {"ab\x1b[A", "a\x1b[31mb\x1b[6n", "x\ny\x1b[2D\x1b[4m"}) {
        SCOPED_TRACE(input);
        const std::string whole = Replay(input, "--attrs");
        ASSERT_NE(whole.find("[光标]"), std::string::npos) << whole;
        for (size_t chunk = 1; chunk <= input.size() + 1; ++chunk) {
            EXPECT_EQ(Replay(input, "--attrs --chunk " + std::to_string(chunk)), whole) << "chunk " << chunk;
        }
    }
    // Text after the last LF of a read that fills the buffer.
    const std::string text = "x\n\xe4\xb8\xad\xe6\x96\x87";
    EXPECT_EQ(Replay(text, "--chunk " + std::to_string(text.size())), Replay(text, ""));
    EXPECT_NE(Replay(text, "--chunk 8").find("中文"), std::string::npos);
}

}  // namespace
