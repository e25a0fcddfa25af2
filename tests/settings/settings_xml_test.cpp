// Settings documents handed to TinyXML: the nesting scan and the parse with zero padding.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "settings/settings_xml.h"
#include "settings_fixture.h"

namespace {

std::string Nested(int levels, const std::string& inner = "x") {
    std::string s;
    for (int i = 0; i < levels; ++i) s += "<A>";
    s += inner;
    for (int i = 0; i < levels; ++i) s += "</A>";
    return s;
}

}  // namespace

TEST(SettingsXml, DepthScanCountsOnlyElements) {
    struct Case {
        const char* label;
        std::string bytes;
        int depth;
    } cases[] = {
        {"flat", "<a>1</a><b>2</b>", 1},
        {"nested", "<a><b><c>x</c></b><d/></a>", 3},
        {"empty elements close at once", "<a><b/><b /><b x='1'/></a>", 2},
        {"comments, declarations and CDATA are not elements",
         "<?xml version=\"1.0\"?><!DOCTYPE a><a><!-- <b><c> --><![CDATA[<b><c>]]><?pi <b>?></a>", 1},
        {"quoted '>' and '/>' stay inside the tag", "<a t=\"x>y\" u='/>'><b>1</b></a>", 2},
        {"cut off inside a tag", "<a><b", 2},
        {"no markup", "plain text", 0},
    };
    for (auto& c : cases) EXPECT_EQ(ElementDepth(c.bytes), c.depth) << c.label;
    // Counting stops once the limit is passed.
    EXPECT_EQ(ElementDepth(Nested(100000)), kMaxSettingsDepth + 1);
}

TEST(SettingsXml, DocumentsBeyondTheDepthLimitAreRefusedBeforeParsing) {
    TiXmlDocument doc;
    std::u16string why;
    EXPECT_TRUE(ParseSettingsDocument(doc, Nested(kMaxSettingsDepth), TIXML_ENCODING_LEGACY, &why));
    ASSERT_TRUE(doc.FirstChildElement());
    EXPECT_FALSE(ParseSettingsDocument(doc, Nested(kMaxSettingsDepth + 1), TIXML_ENCODING_LEGACY, &why));
    EXPECT_NE(why.find(u"64"), std::u16string::npos) << U8(why);
    EXPECT_FALSE(doc.FirstChildElement());
}

// A character cut off at the very end of the text: TinyXML steps over its whole length. The text
// is put at the end of a page followed by an inaccessible page, so a read past the text and its
// terminating zero faults.
TEST(SettingsXml, ACharacterCutOffAtTheEndIsNotReadPastTheText) {
    const long page = sysconf(_SC_PAGESIZE);
    char* area = static_cast<char*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    ASSERT_EQ(0, mprotect(area + page, page, PROT_NONE));
    const std::string cases[] = {
        "\xEF\xBB\xBF<a>\xE4",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>\xF0",
        "\xEF\xBB\xBF<a b=\"\xE4",
        "\xEF\xBB\xBF<\xE4",
    };
    for (const std::string& bytes : cases) {
        char* text = area + page - bytes.size() - 1;
        std::memcpy(text, bytes.data(), bytes.size());
        text[bytes.size()] = '\0';
        TiXmlDocument doc;
        EXPECT_FALSE(ParseSettingsDocument(doc, std::string_view(text, bytes.size()), TIXML_DEFAULT_ENCODING, nullptr));
    }
    munmap(area, 2 * page);
}

TEST_F(SettingsTest, DeeplyNestedFilesAreRefusedWithTheParseFailure) {
    // Deep enough to overflow the stack of a recursive parse.
    const std::string deep = ToGbk(u"<会话配置>") + Nested(200000) + ToGbk(u"</会话配置>");
    const std::u16string path = root + u"/会话/deep.XML";
    ASSERT_TRUE(WriteFileAtomically(path, deep));
    prompter.answers = {xAnswer::Yes};
    xSessionInfo s;
    xLoadOutcome outcome;
    EXPECT_TRUE(s.LoadSessionFile(path, &outcome));
    EXPECT_EQ(outcome, xLoadOutcome::ContinuedEmpty);
    ASSERT_EQ(prompter.questions(), 1);
    EXPECT_EQ(prompter.last().rfind(u"会话文件:" + path + u" 内容无法解析！\n", 0), 0u) << U8(prompter.last());
    EXPECT_TRUE(s.Values().empty());

    // The global configuration, read at every start, is refused the same way.
    prompter.seen.clear();
    ASSERT_TRUE(WriteFileAtomically(root + u"/全局配置.XML", deep));
    auto& g = xSessionInfo::GlobalConfig();
    g.LoadGlobalConfiguration(root);
    EXPECT_TRUE(g.Values().empty());
    ASSERT_EQ(prompter.seen.size(), 1u);
    EXPECT_EQ(prompter.last(), u"全局配置文件格式出错，无法解析。将会使用全新的配置文件。\n如果您保存，则会覆盖原配置文件");

    // Nesting up to the limit still loads.
    const std::u16string fine = root + u"/会话/fine.XML";
    ASSERT_TRUE(WriteFileAtomically(fine, ToGbk(u"<会话配置>") + Nested(kMaxSettingsDepth - 1, "v") + ToGbk(u"</会话配置>")));
    xSessionInfo ok;
    ASSERT_TRUE(ok.LoadSessionFile(fine));
    ASSERT_EQ(ok.Values().size(), 1u);
    EXPECT_EQ(ok.Values().begin()->second, u"v");
}
