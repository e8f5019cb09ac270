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
        {"ps\xe2\x80\xa9", "'ps\\xe2\\x80\\xa9'"},
        // The first and the last C1 control, and the no-break space just after them.
        {"\xc2\x80", "'\\xc2\\x80'"},
        {"\xc2\x9f", "'\\xc2\\x9f'"},
        {"\xc2\xa0", "'\xc2\xa0'"},
        // The last code point is shown, one past it and the surrogates are not.
        {"\xf4\x8f\xbf\xbf", "'\xf4\x8f\xbf\xbf'"},
        {"\xf4\x90\x80\x80", "'\\xf4\\x90\\x80\\x80'"},
        {"\xed\xa0\x80", "'\\xed\\xa0\\x80'"},
        {"\xed\xbf\xbf", "'\\xed\\xbf\\xbf'"},
        {"bad\xff\xc3", "'bad\\xff\\xc3'"},
        {"overlong\xc0\xaf", "'overlong\\xc0\\xaf'"},
        // U+00FF in three bytes instead of two.
        {"\xe0\x83\xbf", "'\\xe0\\x83\\xbf'"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quoted(c.text), c.quoted);
    }
}

TEST(MessageText, LongTextsKeepHeadAndTail) {
    // 158 characters fit the 160 of the limit with their quotes; one more and a third
    // of the room left beside the "..." goes to the head, the rest to the tail.
    const std::string letters = [] {
        std::string text;
        for (int i = 0; i < 159; ++i) {
            text += char('a' + i % 26);
        }
        return text;
    }();
    EXPECT_EQ(quoted(letters.substr(0, 158)), "'" + letters.substr(0, 158) + "'");
    EXPECT_EQ(quoted(letters), "'" + letters.substr(0, 51) + "..." + letters.substr(55) + "'");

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
