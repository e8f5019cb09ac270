// Arguments and file names as they appear in the tool's one-line messages: quoted,
// with every control character escaped and long texts shortened, so that whatever
// a user typed cannot split the line or reach the terminal as a command; and the
// numbers those messages print.
#pragma once

#include <cstddef>
#include <string>

// Texts whose quoted form would be longer than this keep their head and tail.
constexpr std::size_t quotedLimit = 160;

// 'text' with \n, \t, \r, \\, \' and \xHH for the other control bytes (C0, DEL, the
// C1 controls and bytes that are not UTF-8); other UTF-8 is kept as it is.
std::string quoted(const std::string& text);

// `text` with only its control bytes escaped (\n, \t, \r, \xHH for the rest, as in
// quoted), nothing quoted: the last guard that keeps any message on one line and
// away from the terminal's commands, whatever part of the program wrote it.
std::string oneLine(const std::string& text);

// `value` as printf prints it with `format`, a format of one conversion that takes a
// double ("%.9g" for a float, "%.17g" for a double's every digit), in at most 63
// characters: the numbers of the messages and of the mesh file's header line.
std::string printed(const char* format, double value);
