#include "settings/settings_document.h"

namespace {

// Collects the leaves below `e`, each with the names from the top down joined by "/". `path`
// holds the names down to `e` and is extended and cut back in place, so a level costs the same
// however deep it lies.
void WalkElement(const TiXmlElement* e, std::string& path, std::vector<std::pair<std::string, std::string>>& out) {
    if (e->FirstChildElement()) {
        for (const TiXmlElement* c = e->FirstChildElement(); c; c = c->NextSiblingElement()) {
            const std::size_t length = path.size();
            path += '/';
            path += c->Value();
            WalkElement(c, path, out);
            path.resize(length);
        }
        return;
    }
    std::string text;
    for (const TiXmlNode* n = e->FirstChild(); n; n = n->NextSibling()) {
        if (const TiXmlText* t = n->ToText()) text += t->Value();
    }
    out.emplace_back(path, text);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> WalkDocument(const TiXmlDocument& doc) {
    std::vector<std::pair<std::string, std::string>> out;
    std::string path;
    for (const TiXmlElement* e = doc.FirstChildElement(); e; e = e->NextSiblingElement()) {
        path = e->Value();
        WalkElement(e, path, out);
    }
    return out;
}

std::string PrintDocument(const TiXmlDocument& doc) {
    TiXmlPrinter printer;
    printer.SetIndent("    ");
    printer.SetLineBreak("\n");
    doc.Accept(&printer);
    return printer.Str();
}
