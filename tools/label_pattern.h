// The name pattern of --split's files: -o with %d where each file's label goes.
#pragma once

#include <cstdint>
#include <string>

// "" when `pattern` holds exactly one "%d" and no other '%'; else the complaint.
std::string checkLabelPattern(const std::string& pattern);

// The pattern with its %d replaced by `label` in decimal ("-3" for a negative one).
std::string labelFileName(const std::string& pattern, std::int32_t label);
