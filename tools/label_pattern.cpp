// The %d of --split's file names: one, and no other conversion, so that no label's
// name can reach past what the pattern says.
#include "tools/label_pattern.h"

#include "tools/message_text.h"

#include <algorithm>

std::string checkLabelPattern(const std::string& pattern) {
    const std::size_t at = pattern.find("%d");
    const auto percents = std::count(pattern.begin(), pattern.end(), '%');
    if (pattern.empty() || at == std::string::npos || percents != 1) {
        return "--split needs -o with one %d where the label goes and no other % (for "
               "example -o 'organ-%d.ply')" +
               (pattern.empty() ? std::string() : ", not " + quoted(pattern));
    }
    return "";
}

std::string labelFileName(const std::string& pattern, std::int32_t label) {
    const std::size_t at = pattern.find("%d");
    return pattern.substr(0, at) + std::to_string(label) + pattern.substr(at + 2);
}
