// libFuzzer target: arbitrary bytes read as another program's ".ini" session file, the way the
// import reads one (byte-order marks, the expressions on PCRE2). A port is always in 1 … 65535,
// and the session document written for a supported file parses again as a settings file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sessions/session_import.h"
#include "settings/settings_xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const xIniSession ini = ReadIniSession(bytes);
    if (ini.port && (*ini.port < 1 || *ini.port > 65535)) abort();
    if (!ini.recognised && (ini.supported || !ini.protocol.empty())) abort();
    if (ini.supported) {
        const std::string document = BuildImportedSession(u"fuzz", ini);
        TiXmlDocument doc;
        if (!ParseSettingsDocument(doc, document, TIXML_ENCODING_LEGACY, nullptr) || !doc.FirstChildElement()) abort();
    }
    return 0;
}
