// Peer encoding and line-break conversion; see codec.h for the rules.
#include "terminal/codec.h"

#include "base/codepage.h"
#include "base/text.h"

std::u16string NormalizeEncodingName(std::u16string_view name) {
    return UpperLatin(Trim(name));
}

unsigned PeerCodePage(std::u16string_view name) {
    // Table names are plain ASCII; a name with other characters cannot match and gives 936.
    return LookupCodePage(U8(NormalizeEncodingName(name)));
}

std::u16string DefaultPeerEncoding(std::u16string_view protocol) {
    const std::u16string p = UpperLatin(Trim(protocol));
    return (p == u"SSH" || p == u"SSH2") ? u"UTF-8" : u"DEFAULT";
}

xPeerCodec::xPeerCodec() { setEncoding(u""); }

xPeerCodec::xPeerCodec(std::u16string_view encodingName) { setEncoding(encodingName); }

// Both other fields derive from name_, so it is set first and all three change together.
void xPeerCodec::setEncoding(std::u16string_view encodingName) {
    name_ = NormalizeEncodingName(encodingName);
    codePage_ = LookupCodePage(U8(name_));
    // Compares the name, not the code page: "utf-8" matches after normalising, while "UTF8" leaves
    // this false whatever the table gives for it.
    utf8_ = name_ == u"UTF-8";
}

std::u16string xPeerCodec::decode(std::string_view bytes) const {
    return FromCodePage(codePage_, bytes);
}

std::string xPeerCodec::encode(std::u16string_view text) const {
    return ToCodePage(codePage_, text);
}

// Once translated, the stream no longer holds HZ escapes, so decoding it with codePage_ would be
// wrong.
std::u16string xPeerCodec::decodeReceived(std::string_view bytes) const {
    return translatesReceivedStream() ? FromCodePage(kFileCodePage, bytes) : decode(bytes);
}

std::u16string xPeerCodec::unavailableNotice() const {
    if (CodePageSupported(codePage_)) return {};
    const unsigned used = EffectiveCodePage(codePage_);
    const std::u16string usedName = used == 936 ? u"GBK" : used == 65001 ? u"UTF-8" : U16(std::to_string(used));
    return u"\n编码 " + name_ + u" 不可用，改用 " + usedName + u"。\n";
}

// The translated case comes first because `received` then holds the translated bytes, not those
// the peer sent; the log gets HZ back by encoding the text.
std::string xPeerCodec::logBytes(std::string_view received, std::u16string_view decoded) const {
    if (translatesReceivedStream()) return encode(decoded);
    return utf8_ ? U8(decoded) : std::string(received);
}

xLineBreakMode DefaultLineBreakMode(std::u16string_view protocol) {
    return UpperLatin(Trim(protocol)) == u"MUD" ? xLineBreakMode::CrLf : xLineBreakMode::Lf;
}

xLineBreakMode ParseLineBreakMode(std::u16string_view value, std::u16string_view protocol) {
    if (value == u"CRLF") return xLineBreakMode::CrLf;
    if (value == u"CR") return xLineBreakMode::Cr;
    if (value == u"LF") return xLineBreakMode::Lf;
    return DefaultLineBreakMode(protocol);
}

// "a\r\n\rb\n" in Cr mode becomes "a\r\rb\r": the pair counts once, the lone CR and LF once each.
// No state is kept between calls, so a CR LF pair must arrive within one call; split over two, it
// gives two breaks.
std::string ConvertLineBreaks(std::string_view bytes, xLineBreakMode mode) {
    const std::string_view brk = mode == xLineBreakMode::CrLf ? "\r\n" : mode == xLineBreakMode::Cr ? "\r" : "\n";
    std::string out;
    // The extra eighth leaves room for LF growing to CR LF; text with more breaks only costs a
    // reallocation.
    out.reserve(bytes.size() + bytes.size() / 8);
    for (size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\r') {
            if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;  // CR LF is one break
            out.append(brk);
        } else if (c == '\n') {
            out.append(brk);
        } else {
            out.push_back(c);
        }
    }
    return out;
}
