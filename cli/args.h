// The command-line scan: korvex [OPTION] INFILE OUTFILE.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "codec/format.h"

namespace korvex::cli {

enum class Action {
    none,
    decompress,
    compress_type1,
    compress_type2,
};

struct Arguments {
    Action action = Action::none;
    std::optional<std::string_view> infile;
    std::optional<std::string_view> outfile;
};

// Either the arguments to act on, or the text to print and the status to end with.
struct ScanResult {
    Arguments arguments;
    bool stop = false;
    bool show_usage = false;
    std::string_view message;
    int status = 0;
};

// Scans the arguments after the program's path. Options are recognised by a
// leading '-' and decided by their second character alone ('c' also looks at
// the third); the last action option wins.
ScanResult scan_arguments(std::span<const char* const> args);

CompressionType compression_type(Action action);

}  // namespace korvex::cli
