// The NRRD header's text, scanned line by line as teem will read it, for the fields
// that make teem open files, skip lines or allocate by size. A field is found as teem
// finds it: the text before the first ": " names it, in teem's own table of field
// names; everything else is left to teem, which parses the header afterwards.
#include "volume/nrrd_header_text.h"

#include <teem/nrrd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// What teem separates the values of a field with.
const char* const separators = " \t";

// A line as teem's string functions see it: up to its first NUL byte.
std::string beforeNul(const std::string& line) {
    return line.substr(0, line.find('\0'));
}

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = text.find_first_not_of(separators);
    while (at != std::string::npos) {
        const std::size_t end = text.find_first_of(separators, at);
        out.push_back(text.substr(at, end == std::string::npos ? end : end - at));
        at = end == std::string::npos ? end : text.find_first_not_of(separators, end);
    }
    return out;
}

// Decimal digits alone, after a minus where `negative` allows one; false as well
// when the value does not fit in 64 bits.
bool wholeNumber(const std::string& text, bool negative, std::int64_t& value) {
    std::size_t at = 0;
    const bool minus = negative && !text.empty() && text[0] == '-';
    at += minus ? 1 : 0;
    if (at == text.size()) {
        return false;
    }
    std::uint64_t n = 0;
    for (; at < text.size(); ++at) {
        if (!std::isdigit(static_cast<unsigned char>(text[at]))) {
            return false;
        }
        const unsigned digit = unsigned(text[at] - '0');
        if (n > (std::uint64_t(INT64_MAX) - digit) / 10) {
            return false;
        }
        n = n * 10 + digit;
    }
    value = minus ? -std::int64_t(n) : std::int64_t(n);
    return true;
}

// teem prefixes a data file name with the header's folder unless it is "-"
// (standard input) or looks absolute: a '/' first, or a ':' second as in "C:".
bool inHeaderFolder(const std::string& name) {
    return name != "-" && !(name.size() >= 2 && name[1] == ':') &&
           !(!name.empty() && name[0] == '/');
}

// One "data file" field: its text, and the names that follow a LIST or SKIPLIST.
struct DataFileField {
    std::string value;
    bool list = false;
    std::vector<std::string> names;
};

// The fields found, as text.
struct Fields {
    std::vector<std::string> dimension;
    std::vector<std::string> sizes;
    std::vector<std::string> lineSkip;
    bool lineSkipSeen = false;
    std::vector<DataFileField> dataFiles;
    // Where the samples start when they follow the header; -1 when the header runs
    // to the end of the file.
    std::int64_t samplesStart = -1;
};

std::string lineProblem(LineScanner::Got got, const LineScanner& lines, std::int64_t number) {
    if (got == LineScanner::Got::TooLong) {
        return "header line " + std::to_string(number) + " is longer than " +
               std::to_string(maxHeaderLine) + " bytes";
    }
    if (got == LineScanner::Got::Failed) {
        return "cannot read header line " + std::to_string(number) + ": " +
               std::strerror(lines.error());
    }
    if (lines.offset() > maxHeaderBytes) {
        return "the header is longer than " + std::to_string(maxHeaderBytes) + " bytes";
    }
    return "";
}

// The header's lines, in the order and with the line ends teem reads them, up to the
// empty line before the samples, the end of the file, or the first line teem refuses
// (nothing after that is read by teem either).
std::string scanFields(int fd, Fields& fields) {
    LineScanner lines(fd, 0);
    std::string line;
    std::int64_t number = 0;
    for (;;) {
        LineScanner::Got got = lines.next(line);
        ++number;
        if (got == LineScanner::Got::End) {
            return "";
        }
        std::string problem = lineProblem(got, lines, number);
        if (!problem.empty()) {
            return problem;
        }
        if (number == 1) {
            // The magic, which teem reads whole too.
            continue;
        }
        line = beforeNul(line);
        if (line.empty()) {
            fields.samplesStart = lines.offset();
            return "";
        }
        if (line[0] == NRRD_COMMENT_CHAR) {
            continue;
        }
        const std::size_t colon = line.find(": ");
        const int field = colon == std::string::npos
                              ? nrrdField_unknown
                              : airEnumVal(nrrdField, line.substr(0, colon).c_str());
        if (field == nrrdField_unknown) {
            if (line.find(":=") == std::string::npos) {
                return "";
            }
            continue;
        }
        // The value starts after the separators that follow the ": ".
        std::string value = line.substr(colon + 2);
        const std::size_t start = value.find_first_not_of(separators);
        value.erase(0, start == std::string::npos ? value.size() : start);
        if (field == nrrdField_dimension) {
            fields.dimension = words(value);
        } else if (field == nrrdField_sizes) {
            fields.sizes = words(value);
        } else if (field == nrrdField_line_skip) {
            fields.lineSkip = words(value);
            fields.lineSkipSeen = true;
        } else if (field == nrrdField_data_file) {
            DataFileField data;
            data.value = value;
            const bool skipList =
                value.compare(0, std::strlen(NRRD_SKIPLIST_FLAG), NRRD_SKIPLIST_FLAG) == 0;
            data.list =
                value.find('%') == std::string::npos &&
                (skipList || value.compare(0, std::strlen(NRRD_LIST_FLAG), NRRD_LIST_FLAG) == 0);
            if (data.list) {
                // teem takes every line after a LIST as a name, to the end of the file.
                for (;;) {
                    got = lines.next(line);
                    ++number;
                    if (got == LineScanner::Got::End) {
                        break;
                    }
                    problem = lineProblem(got, lines, number);
                    if (!problem.empty()) {
                        return problem;
                    }
                    if (data.names.size() == maxDataFiles) {
                        return "data file " + quotedName(value) + " names more than the " +
                               std::to_string(maxDataFiles) + " files a volume may have";
                    }
                    line = beforeNul(line);
                    // A SKIPLIST line is a byte count, a space and the name.
                    const std::size_t space = line.find(' ');
                    data.names.push_back(!skipList                    ? line
                                         : space == std::string::npos ? ""
                                                                      : line.substr(space + 1));
                }
            }
            fields.dataFiles.push_back(data);
        }
    }
}

// How many data files the sizes split the samples into, with files of `fileDimension`
// dimensions; 0 when the header does not say (teem then refuses it itself).
std::uint64_t slices(const Fields& fields, std::int64_t fileDimension) {
    std::int64_t dimension = 0;
    if (fields.dimension.size() != 1 || !wholeNumber(fields.dimension[0], false, dimension) ||
        dimension < 1 || dimension > NRRD_DIM_MAX ||
        fields.sizes.size() != std::size_t(dimension)) {
        return 0;
    }
    if (fileDimension < 0) {
        fileDimension = dimension - 1;
    }
    if (fileDimension < 1 || fileDimension > dimension) {
        return 0;
    }
    const std::int64_t from = std::min(fileDimension, dimension - 1);
    std::uint64_t count = 1;
    for (std::int64_t a = from; a < dimension; ++a) {
        std::int64_t size = 0;
        if (!wholeNumber(fields.sizes[std::size_t(a)], false, size) || size < 1) {
            return 0;
        }
        // Past the most files a volume may have, the count no longer matters.
        if (count > maxDataFiles) {
            break;
        }
        count *= std::uint64_t(std::min<std::int64_t>(size, INT_MAX));
    }
    return count;
}

std::string countProblem(const std::string& shown, std::uint64_t files, std::uint64_t pieces) {
    if (files > maxDataFiles) {
        return "data file " + shown + " names " + std::to_string(files) + " files, more than the " +
               std::to_string(maxDataFiles) + " a volume may have";
    }
    if (pieces != 0 && files > pieces) {
        return "data file " + shown + " names " + std::to_string(files) + " files, more than the " +
               std::to_string(pieces) + " slices the sizes make";
    }
    return "";
}

// A numbered pattern ("slice%03d.raw 1 120 1", and the dimension of each file): one
// %d, with an optional zero and a width of at most 10, so that no name is longer than
// teem makes room for, and no other '%', so that no other conversion reaches teem's
// sprintf. The numbers are bounded so that teem's count of them cannot overflow.
std::string patternNames(const DataFileField& data, const Fields& fields, const std::string& folder,
                         std::vector<std::string>& names) {
    const std::vector<std::string> parts = words(data.value);
    const std::string pattern = parts.empty() ? "" : parts[0];
    const std::string shown = quotedName(pattern);
    const std::size_t percent = pattern.find('%');
    std::size_t at = percent + 1;
    const bool zero = at < pattern.size() && pattern[at] == '0';
    at += zero ? 1 : 0;
    const std::size_t widthStart = at;
    while (at < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[at]))) {
        ++at;
    }
    const std::string widthText = pattern.substr(widthStart, at - widthStart);
    const int width = widthText.empty() ? 0 : std::atoi(widthText.substr(0, 3).c_str());
    const bool onePercent =
        std::count(data.value.begin(), data.value.end(), '%') == 1 && percent != std::string::npos;
    if (!onePercent || at >= pattern.size() || pattern[at] != 'd' || widthText.size() > 2 ||
        (!widthText.empty() && widthText[0] == '0') || width > 10) {
        return "data file " + shown +
               ": a numbered name holds one %d, at most 10 wide, and no other %";
    }
    std::int64_t number[4] = {0, 0, 0, -1};
    if (parts.size() != 4 && parts.size() != 5) {
        return "data file " + shown + " needs its first number, its last and the step after it";
    }
    for (std::size_t i = 1; i < parts.size(); ++i) {
        if (!wholeNumber(parts[i], i < 4, number[i - 1])) {
            return "data file " + shown + " needs its first number, its last and the step after it";
        }
    }
    const std::int64_t first = number[0];
    const std::int64_t last = number[1];
    const std::int64_t step = number[2];
    constexpr std::int64_t largest = 999999999;
    const auto size = [](std::int64_t v) { return v < 0 ? -v : v; };
    if (size(first) > largest || size(last) > largest || size(step) > largest ||
        size(last - first) * size(step) > INT_MAX) {
        return "data file " + shown + ": its numbers are too large";
    }
    if (step == 0) {
        return "data file " + shown + " has a step of 0";
    }
    if ((last - first) * step < 0) {
        return "data file " + shown + " never gets from " + std::to_string(first) + " to " +
               std::to_string(last) + " by steps of " + std::to_string(step);
    }
    const std::uint64_t files = std::uint64_t((last - first) / step + 1);
    std::string problem = countProblem(shown, files, slices(fields, number[3]));
    if (!problem.empty()) {
        return problem;
    }
    const std::string prefix =
        (inHeaderFolder(pattern) ? folder + "/" : std::string()) + pattern.substr(0, percent);
    const std::string suffix = pattern.substr(at + 1);
    for (std::int64_t n = first; step > 0 ? n <= last : n >= last; n += step) {
        char digits[32];
        std::snprintf(digits, sizeof digits, zero ? "%0*d" : "%*d", width, int(n));
        names.push_back(prefix);
        names.back() += digits;
        names.back() += suffix;
    }
    return "";
}

// The names one "data file" field makes teem open, as teem will name them.
std::string fieldNames(const DataFileField& data, const Fields& fields, const std::string& folder,
                       std::vector<std::string>& names) {
    if (data.value.find('%') != std::string::npos) {
        return patternNames(data, fields, folder, names);
    }
    std::vector<std::string> given = {data.value};
    if (data.list) {
        // "LIST" may be followed by the dimension of each file.
        const std::vector<std::string> parts = words(data.value);
        std::int64_t fileDimension = -1;
        if (parts.size() > 1) {
            wholeNumber(parts[1], false, fileDimension);
        }
        std::string problem = countProblem(quotedName(parts.empty() ? "" : parts[0]),
                                           data.names.size(), slices(fields, fileDimension));
        if (!problem.empty()) {
            return problem;
        }
        given = data.names;
    }
    for (const std::string& name : given) {
        names.push_back(inHeaderFolder(name) ? folder + "/" : "");
        names.back() += name;
    }
    return "";
}

std::string checkSizes(const Fields& fields) {
    for (const std::string& size : fields.sizes) {
        std::int64_t value = 0;
        const bool digits =
            !size.empty() && size.find_first_not_of("0123456789") == std::string::npos;
        if (digits && !wholeNumber(size, false, value)) {
            return "size " + quotedName(size) + " is too large";
        }
        if (!digits || value == 0) {
            return "size " + quotedName(size) + " is not a positive whole number";
        }
    }
    return "";
}

std::string checkLineSkip(const Fields& fields, std::int64_t& skip) {
    skip = 0;
    if (!fields.lineSkipSeen) {
        return "";
    }
    const std::string text = fields.lineSkip.empty() ? "" : fields.lineSkip[0];
    if (fields.lineSkip.size() != 1 || !wholeNumber(text, true, skip)) {
        return "line skip " + quotedName(text) + " is not a whole number";
    }
    if (skip < 0) {
        return "line skip " + text + " is negative";
    }
    if (skip > maxLineSkip) {
        return "line skip " + text + " is more than the " + std::to_string(maxLineSkip) +
               " lines a header may skip";
    }
    return "";
}

} // namespace

std::string checkNrrdHeaderText(int fd, const std::string& folder, const VolumeAccess& access,
                                std::vector<std::string>& dataFiles) {
    dataFiles.clear();
    Fields fields;
    std::string problem = scanFields(fd, fields);
    if (problem.empty()) {
        problem = checkSizes(fields);
    }
    std::int64_t skip = 0;
    if (problem.empty()) {
        problem = checkLineSkip(fields, skip);
    }
    std::vector<std::string> names;
    for (const DataFileField& data : fields.dataFiles) {
        if (problem.empty()) {
            problem = fieldNames(data, fields, folder, names);
        }
    }
    if (!problem.empty()) {
        return problem;
    }
    if (fields.dataFiles.empty()) {
        // The samples follow the header, after the lines the header skips.
        if (fields.samplesStart >= 0 && skip > 0) {
            return checkSkippedLines(fd, fields.samplesStart, skip);
        }
        return "";
    }
    const std::string realFolder = resolvedFolder(folder, problem);
    if (!problem.empty()) {
        return problem;
    }
    for (const std::string& name : names) {
        problem = checkDataFile(name, realFolder, access, skip);
        if (!problem.empty()) {
            return problem;
        }
    }
    dataFiles = names;
    return "";
}
