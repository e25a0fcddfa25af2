// Handing the bytes of a settings file to TinyXML.
//
// Session files and the global configuration come from outside the program, so the bytes are
// checked before TinyXML sees them: TinyXML parses elements recursively, and a document nested
// more deeply than any settings file needs is refused before parsing. TinyXML also steps over the
// bytes of a multi-byte character without looking for the end of the text, so it is always given
// a copy followed by several zero bytes. Any thread; no state.
#pragma once

#include <tinyxml.h>

#include <string>
#include <string_view>

// The deepest element nesting a settings document may have. The files use about six levels.
constexpr int kMaxSettingsDepth = 64;

// How deeply the elements of `bytes` nest, from a scan of the markup (comments, processing
// instructions, declarations, CDATA sections and quoted attribute values are skipped). The scan
// stops counting once `limit` is passed.
int ElementDepth(std::string_view bytes, int limit = kMaxSettingsDepth);

// Parses `bytes` into `doc` (cleared first). False when the document is nested too deeply or does
// not parse; `why` then describes the failure.
bool ParseSettingsDocument(TiXmlDocument& doc, std::string_view bytes, TiXmlEncoding encoding, std::u16string* why);

// Whether a document about to be saved reads back as it will on the next load. A document with
// nothing in it (a global configuration without settings) reads back as nothing. A document that
// would not read back is never written: the file would be lost on the next load.
bool SettingsDocumentReadsBack(std::string_view text, std::u16string* why);
