// Texts quoted for messages: one line whatever the bytes, readable where they are,
// and short enough to read.
#include "tools/message_text.h"

#include <gtest/gtest.h>

TEST(MessageText, QuotesAndEscapes) {
    struct Case {
        std::string text;
        const char* quoted;
    };
    const Case cases[] = {
        {"mesh.obj", "'mesh.obj'"},
        {"", "''"},
        {"two\nlines", "'two\\nlines'"},
        {"tab\there\r", "'tab\\there\\r'"},
        {"\x1b[31mred", "'\\x1b[31mred'"},
        {std::string("nul\0byte", 8), "'nul\\x00byte'"},
        {"del\x7f", "'del\\x7f'"},
        {"it's a\\b", "'it\\'s a\\\\b'"},
        {"r\xc3\xa9sum\xc3\xa9 \xe2\x82\xac", "'r\xc3\xa9sum\xc3\xa9 \xe2\x82\xac'"},
        // C1 controls and line separators, and bytes that are not UTF-8.
        {"c1\xc2\x9b"
         "2J",
         "'c1\\xc2\\x9b2J'"},
        {"ls\xe2\x80\xa8", "'ls\\xe2\\x80\\xa8'"},
        {"bad\xff\xc3", "'bad\\xff\\xc3'"},
        {"overlong\xc0\xaf", "'overlong\\xc0\\xaf'"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quoted(c.text), c.quoted);
    }
}

TEST(MessageText, LongTextsKeepHeadAndTail) {
    const std::string path = "/home/user/" + std::string(5000, 'd') + "/mesh-final.obj";
    const std::string q = quoted(path);
    EXPECT_LE(q.size(), quotedLimit);
    EXPECT_EQ(q.rfind("'/home/user/d", 0), 0u) << q;
    EXPECT_NE(q.find("..."), std::string::npos);
    EXPECT_EQ(q.substr(q.size() - 16), "/mesh-final.obj'");

    // Cuts fall between escapes and whole characters, never inside one.
    const std::string q2 =
        quoted(std::string(300, '\n') + std::string(100, '\xe2') + "\xe2\x82\xac");
    EXPECT_LE(q2.size(), quotedLimit);
    EXPECT_EQ(q2.find("\\n\\n"), 1u);
    EXPECT_EQ(q2.substr(q2.size() - 4), "\xe2\x82\xac'");
    const std::size_t gap = q2.find("...");
    EXPECT_EQ(q2[gap - 1], 'n');
    EXPECT_EQ(q2[gap - 2], '\\');
}

TEST(MessageText, OneLineEscapesOnlyControls) {
    EXPECT_EQ(oneLine("cannot open 'a\nb': it's \\ gone\x1b[2J\xc2\x9b"),
              "cannot open 'a\\nb': it's \\ gone\\x1b[2J\\xc2\\x9b");
    EXPECT_EQ(oneLine("r\xc3\xa9sum\xc3\xa9"), "r\xc3\xa9sum\xc3\xa9");
}
