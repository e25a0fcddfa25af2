/*
 * Measures how deeply markup nests with one flat loop, which uses no stack however deep the input,
 * and hands a document to TinyXML only when that depth is within the limit. The read-back check
 * runs the same parse on a throwaway document, so it applies the same limit and padding.
 */
#include "settings/settings_xml.h"

#include "base/text.h"

namespace {

// Zero bytes after the text: enough for the longest character TinyXML may step over (4 bytes)
// and the look-ahead it does after one.
constexpr std::size_t kZeroPadding = 8;

// Position after the first `end` at or after `from`, or the end of `bytes`.
std::size_t SkipPast(std::string_view bytes, std::size_t from, std::string_view end) {
    std::size_t at = bytes.find(end, from);
    // An unterminated construct skips to the end, which also ends the caller's loop.
    return at == std::string_view::npos ? bytes.size() : at + end.size();
}

}  // namespace

int ElementDepth(std::string_view bytes, int limit) {
    int depth = 0, deepest = 0;
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (bytes[i] != '<') {
            ++i;
            continue;
        }
        std::string_view rest = bytes.substr(i);
        if (rest.substr(0, 4) == "<!--") {
            i = SkipPast(bytes, i + 4, "-->");
        } else if (rest.substr(0, 9) == "<![CDATA[") {
            i = SkipPast(bytes, i + 9, "]]>");
        } else if (rest.substr(0, 2) == "<?") {
            i = SkipPast(bytes, i + 2, "?>");
        } else if (rest.substr(0, 2) == "<!") {
            i = SkipPast(bytes, i + 2, ">");
        } else if (rest.substr(0, 2) == "</") {
            // A stray end tag must not take the count below zero, or elements after it would be
            // counted too shallow.
            if (depth > 0) --depth;
            i = SkipPast(bytes, i + 2, ">");
        } else {
            // A start tag: up to its ">", past quoted attribute values; "/>" closes it at once.
            ++depth;
            if (depth > deepest) deepest = depth;
            // With a limit of 64 the 65th open element returns 65, enough for the caller's
            // comparison.
            if (deepest > limit) return deepest;
            char quote = 0, last = 0;
            for (++i; i < bytes.size(); ++i) {
                const char c = bytes[i];
                if (quote) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    break;
                }
                // Quotes are recorded too, so <a b="x/"> ends with a quote and stays open, while
                // <a/> ends with a slash and takes depth from 1 back to 0.
                last = c;
            }
            if (i < bytes.size()) ++i;
            if (last == '/') --depth;
        }
    }
    return deepest;
}

bool ParseSettingsDocument(TiXmlDocument& doc, std::string_view bytes, TiXmlEncoding encoding, std::u16string* why) {
    doc.Clear();
    if (ElementDepth(bytes) > kMaxSettingsDepth) {
        if (why) *why = U16("Elements are nested deeper than " + std::to_string(kMaxSettingsDepth) + " levels.");
        return false;
    }
    // A view need not end in a zero byte, so the padding goes on an owned copy.
    std::string text(bytes);
    text.append(kZeroPadding, '\0');
    doc.Parse(text.c_str(), nullptr, encoding);
    if (!doc.Error()) return true;
    if (why) {
        std::string d = doc.ErrorDesc() ? doc.ErrorDesc() : "";
        // Row 0 means TinyXML recorded no position.
        if (doc.ErrorRow() > 0) d += " (row " + std::to_string(doc.ErrorRow()) + ", column " + std::to_string(doc.ErrorCol()) + ")";
        *why = U16(d);
    }
    return false;
}

bool SettingsDocumentReadsBack(std::string_view text, std::u16string* why) {
    // TinyXML reports an empty document as an error, so blank text is accepted before parsing.
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return true;
    TiXmlDocument check;
    return ParseSettingsDocument(check, text, TIXML_ENCODING_LEGACY, why);
}
