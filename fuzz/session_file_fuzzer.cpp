// libFuzzer target: arbitrary bytes read as a session file and as the global configuration, the
// way the program reads them from disk (both parses, the old format, the lists). Whatever loads
// must give a document that reads back, or the next save would fail or lose the file.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "base/text.h"
#include "settings/session_info.h"
#include "settings/settings_xml.h"

namespace {

const std::u16string& Folder() {
    static const std::u16string folder = [] {
        char name[] = "/tmp/session_file_fuzzer.XXXXXX";
        return U16(mkdtemp(name) ? name : "/tmp");
    }();
    return folder;
}

bool WriteBytes(const std::u16string& path, const std::string& bytes) {
    std::ofstream out(U8(path), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// The same check the program makes before it writes a file (an empty global configuration, for
// one, is written as nothing and reads back as nothing).
void CheckReadsBack(xSessionInfo& s) {
    if (!SettingsDocumentReadsBack(s.BuildDocument(), nullptr)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::u16string sessionPath = Folder() + u"/fuzz.XML";
    const std::u16string globalPath = Folder() + u"/全局配置.XML";
    if (!WriteBytes(sessionPath, bytes) || !WriteBytes(globalPath, bytes)) return 0;

    // No prompter is installed: every question is answered "no", messages go nowhere.
    xSessionInfo::ResetStatics();
    {
        xSessionInfo session;
        xLoadOutcome outcome;
        session.LoadSessionFile(sessionPath, &outcome);
        if (outcome == xLoadOutcome::Loaded) CheckReadsBack(session);
    }
    auto& global = xSessionInfo::GlobalConfig();
    global.LoadGlobalConfiguration(Folder());
    if (global.IsLoaded()) CheckReadsBack(global);
    xSessionInfo::ResetStatics();
    return 0;
}
