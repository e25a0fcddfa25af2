// Settings documents as key paths, both ways: the leaves of a parsed document with their key paths,
// and a document built from key paths and printed as the files are written (four-space indent, "\n"
// line ends). Text stays in code page 936 bytes here. Any thread; no state.
#pragma once

#include <tinyxml.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/codepage.h"

// Every leaf element of `doc` as its key path (the element names from the top down, joined by "/")
// and its text.
std::vector<std::pair<std::string, std::string>> WalkDocument(const TiXmlDocument& doc);

std::string PrintDocument(const TiXmlDocument& doc);

// Builds a document from key paths: each path component is an element below the previous one,
// reused when the same parent already has a child of that name (exact comparison). The children
// written so far are indexed by parent and name, so a key costs the same however many siblings
// its elements have.
class xDocumentWriter {
public:
    TiXmlDocument doc;

    void WriteKey(const std::u16string& path, const std::u16string& value) {
        TiXmlNode* node = &doc;
        size_t start = 0;
        while (true) {
            size_t end = path.find(u'/', start);
            std::string name = ToGbk(path.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start));
            TiXmlElement*& child = children_[{node, name}];
            if (!child) child = node->InsertEndChild(TiXmlElement(name))->ToElement();
            node = child;
            if (end == std::u16string::npos) break;
            start = end + 1;
        }
        // A NUL would be written as "&#x00;", where the reader's text ends: it is left out. Every
        // other character below 32 is written as a reference and reads back as itself.
        std::string text = ToGbk(value);
        text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
        node->InsertEndChild(TiXmlText(text));
    }

    // A reader recognises a file by its first top-level element, so the accepted root goes first
    // whatever other top-level elements sort before it: "会话配置", or for the global
    // configuration "软件" when it has no "会话配置". A global document that has neither gets an
    // empty "会话配置" in front. An empty document stays empty.
    void PutAcceptedRootFirst(bool global) {
        TiXmlElement* first = doc.FirstChildElement();
        if (!first) return;
        std::vector<std::u16string> roots = {u"会话配置"};
        if (global) roots.push_back(u"软件");
        children_.clear();
        for (const auto& root : roots) {
            TiXmlElement* e = doc.FirstChildElement(ToGbk(root));
            if (e == first) return;
            if (e) {
                doc.InsertBeforeChild(first, *e);
                doc.RemoveChild(e);
                return;
            }
        }
        doc.InsertBeforeChild(first, TiXmlElement(ToGbk(roots.front())));
    }

private:
    std::map<std::pair<const TiXmlNode*, std::string>, TiXmlElement*> children_;
};
