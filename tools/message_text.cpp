// The quoting of texts in messages: escapes first, then the shortening, which only
// cuts between escapes and whole UTF-8 characters; and their numbers, as printf
// prints them.
#include "tools/message_text.h"

#include <cassert>
#include <cstdio>
#include <vector>

namespace {

std::string hexByte(unsigned char byte) {
    const char digits[] = "0123456789abcdef";
    return std::string("\\x") + digits[byte >> 4] + digits[byte & 15];
}

// The length of the UTF-8 character that starts at `at`, or 0 when the bytes there
// are not one (overlong forms, surrogates and truncated sequences included).
std::size_t utf8Length(const std::string& text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    unsigned long code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
    } else {
        return 0;
    }
    if (at + length > text.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            return 0;
        }
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    const unsigned long smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    // The C1 controls are commands to many terminals; the line and paragraph
    // separators end a line in some viewers.
    if ((code >= 0x80 && code <= 0x9F) || code == 0x2028 || code == 0x2029) {
        return 0;
    }
    return length;
}

// The text cut into the pieces the quoted form is made of; with `quoting` off, quotes
// and backslashes stay as they are.
std::vector<std::string> pieces(const std::string& text, bool quoting = true) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out.push_back("\\n");
        } else if (c == '\t') {
            out.push_back("\\t");
        } else if (c == '\r') {
            out.push_back("\\r");
        } else if (quoting && (c == '\\' || c == '\'')) {
            out.push_back(std::string("\\") + char(c));
        } else if (c >= 0x20 && c < 0x7F) {
            out.push_back(std::string(1, char(c)));
        } else if (const std::size_t n = c >= 0x80 ? utf8Length(text, i) : 0) {
            out.push_back(text.substr(i, n));
            i += n;
            continue;
        } else {
            // The other controls, and each byte of a sequence that is not a
            // character to show, one at a time.
            out.push_back(hexByte(c));
        }
        ++i;
    }
    return out;
}

} // namespace

std::string quoted(const std::string& text) {
    const std::vector<std::string> parts = pieces(text);
    std::size_t length = 0;
    for (const std::string& p : parts) {
        length += p.size();
    }
    std::string body;
    if (length + 2 <= quotedLimit) {
        for (const std::string& p : parts) {
            body += p;
        }
        return "'" + body + "'";
    }
    // Head and tail: the start says where a path begins, the end names the file.
    const std::string gap = "...";
    const std::size_t room = quotedLimit - 2 - gap.size();
    const std::size_t headRoom = room / 3;
    std::string head;
    std::size_t first = 0;
    while (first < parts.size() && head.size() + parts[first].size() <= headRoom) {
        head += parts[first++];
    }
    std::string tail;
    std::size_t last = parts.size();
    while (last > first && head.size() + tail.size() + parts[last - 1].size() <= room) {
        tail.insert(0, parts[--last]);
    }
    return "'" + head + gap + tail + "'";
}

std::string oneLine(const std::string& text) {
    std::string line;
    for (const std::string& p : pieces(text, false)) {
        line += p;
    }
    return line;
}

std::string printed(const char* format, double value) {
    assert(format != nullptr);
    char text[64] = {};
    std::snprintf(text, sizeof text, format, value);
    return text;
}
