// libFuzzer target: arbitrary bytes through a terminal's receive path with settings taken from
// the first bytes of the input (size, encoding, qualifier, emulation, wrap, chunk size).
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "settings/session_info.h"
#include "terminal/keymap.h"
#include "terminal/session_window.h"

namespace {
const char16_t* const kEncodings[] = {u"UTF-8", u"GB2312", u"GB18030", u"BIG5", u"SHIFT_JIS", u"ISO-8859-1",
                                      u"DEFAULT", u"UTF-16", u"IBM037", u""};
const char16_t* const kEmulations[] = {u"xterm", u"ansi", u"linux", u"vt320", u"sco", u"scoansi"};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first six bytes are settings; an input of exactly six still sets up the terminal but
    // feeds it nothing.
    if (size < 6) return 0;
    xSessionWindowSettings w;
    w.term.cols = 32 + data[0] % 100;
    w.term.rows = 10 + data[1] % 40;
    w.peerEncoding = kEncodings[data[2] % (sizeof kEncodings / sizeof *kEncodings)];
    w.term.doubleByteQualifier = (data[3] & 1) ? 19967 : 255;
    // Bit 7 counts twice: 0x80 gives index 64 % 6 = 4, "sco", and also turns localWrap off below.
    w.term.emulation = kEmulations[(data[3] >> 1) % (sizeof kEmulations / sizeof *kEmulations)];
    w.term.localWrap = (data[3] & 0x80) == 0;
    w.term.cacheLimit = 100;
    w.term.realTimeTriggers = data[4] & 1;
    // Ranges from 1 to 4336, never 0, so the feeding loop always advances.
    const size_t chunk = 1 + data[5] * 17;
    data += 6;
    size -= 6;
    static xSessionInfo keys(xSessionInfo::Session);
    static xSessionKeySettings keySettings(keys);
    xSessionWindowCore core(w, keySettings);
    {
        // The inner scope drops the screen lock before setConnected and receiveChunk, which are
        // called without it.
        std::lock_guard<ScreenLock> lock(core.screen().lock());
        core.initSession();
    }
    core.setConnected(true);
    for (size_t at = 0; at < size; at += chunk) {
        // With chunk 18 and 40 bytes left the pieces are 18, 18 and 4, while the last argument
        // stays 18.
        size_t n = std::min(chunk, size - at);
        core.receiveChunk(reinterpret_cast<const char*>(data) + at, n, chunk);
    }
    core.telnetReplyTimerFired();
    // Declared after core, so it is released before core and its screen are destroyed.
    std::lock_guard<ScreenLock> lock(core.screen().lock());
    core.screen().trimCache();
    for (size_t i = 0; i < core.screen().lineCount(); ++i) (void)core.screen().lineRuns(i);
    (void)core.output().takeAll();
    return 0;
}
