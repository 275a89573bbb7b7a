// doc/format.md's examples, read from the page itself: every file it says
// korvex writes is the tool's output, the plain reference encoder's stream
// and restored by -d, and every stream it says korvex reads decodes so in
// both decoders and the tool. A page edited away from the code, or code
// changed away from the page, fails here.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/decoder.h"
#include "tests/reference_encoder.h"
#include "tests/test_util.h"

namespace korvex::test {
namespace {

// Strips spaces only, not tabs. A cell of nothing but spaces has no first character to keep, and
// substr would throw on npos, so it becomes the empty string.
std::string trim(const std::string& s) {
    const std::size_t first = s.find_first_not_of(' ');
    return first == std::string::npos ? "" : s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// The body rows of the page's table whose heading row is `heading`, each
// split into its cells.
std::vector<std::vector<std::string>> table(const std::string& heading) {
    std::ifstream in(KORVEX_FORMAT_DOC);
    if (!in) {
        throw std::runtime_error("cannot read " KORVEX_FORMAT_DOC);
    }
    std::vector<std::vector<std::string>> rows;
    std::string line;
    // Stops at the heading, which must match the whole line, or at the end of the page. In the
    // latter case the next getline fails too, so a reworded heading throws instead of giving an
    // empty table.
    while (std::getline(in, line) && line != heading) {
    }
    if (!std::getline(in, line) || !line.starts_with("|---")) {
        throw std::runtime_error("no table headed " + heading);
    }
    while (std::getline(in, line) && line.starts_with("| ")) {
        std::vector<std::string> cells;
        // Dropping the leading bar avoids an empty first cell: "| a | b |" gives "a" and "b", and
        // nothing follows the last bar to make a third. A cell therefore cannot hold a bar itself.
        std::istringstream parts(line.substr(1));
        for (std::string cell; std::getline(parts, cell, '|');) {
            cells.push_back(trim(cell));
        }
        rows.push_back(cells);
    }
    return rows;
}

std::uint8_t hex_byte(const std::string& token) {
    // Checked by hand because stoi alone is laxer: it would take "+1", and read "1g" as 1.
    if (token.size() != 2 || !std::isxdigit(static_cast<unsigned char>(token[0])) ||
        !std::isxdigit(static_cast<unsigned char>(token[1]))) {
        throw std::runtime_error("not a hex byte: '" + token + "'");
    }
    return static_cast<std::uint8_t>(std::stoi(token, nullptr, 16));
}

// Hex bytes and AA..BB ranges, separated by spaces.
Bytes hex_bytes(const std::string& text) {
    Bytes out;
    std::istringstream tokens(text);
    for (std::string token; tokens >> token;) {
        const std::size_t dots = token.find("..");
        if (dots == std::string::npos) {
            out.push_back(hex_byte(token));
            continue;
        }
        // Both ends belong to the range, so "FE..FF" gives two bytes. The counter is wider than a
        // byte so that it can pass FF and end the loop; a reversed range gives nothing.
        const unsigned from = hex_byte(token.substr(0, dots));
        const unsigned to = hex_byte(token.substr(dots + 2));
        for (unsigned b = from; b <= to; ++b) {
            out.push_back(static_cast<std::uint8_t>(b));
        }
    }
    return out;
}

std::string without_backticks(std::string cell) {
    std::erase(cell, '`');
    return cell;
}

// One piece of the page's input notation: "text", N × piece, or hex bytes.
Bytes piece(const std::string& text) {
    // Looked for before quotes and hex, and split at the first sign, with the right side parsed
    // again: "2 × 3 × 00" is two times three zeros. Quoted text therefore cannot contain the
    // spaced sign.
    const std::string times = " \u00d7 ";
    if (const std::size_t at = text.find(times); at != std::string::npos) {
        const Bytes one = piece(text.substr(at + times.size()));
        Bytes out;
        for (int i = std::stoi(text.substr(0, at)); i > 0; --i) {
            out.insert(out.end(), one.begin(), one.end());
        }
        return out;
    }
    // The size check keeps a lone quote from counting as both the opening and the closing one; it
    // goes on to hex_bytes, which throws.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        return bytes(text.substr(1, text.size() - 2));
    }
    return hex_bytes(text);
}

// A cell of pieces joined by " + ", or the word "nothing".
Bytes input_cell(const std::string& cell) {
    const std::string text = without_backticks(cell);
    Bytes out;
    if (text == "nothing") {
        return out;
    }
    // The loop takes the pieces that have a separator after them, stepping over its three
    // characters; the last or only piece is added below.
    std::size_t start = 0;
    for (std::size_t plus; (plus = text.find(" + ", start)) != std::string::npos; start = plus + 3) {
        const Bytes part = piece(text.substr(start, plus - start));
        out.insert(out.end(), part.begin(), part.end());
    }
    const Bytes last = piece(text.substr(start));
    out.insert(out.end(), last.begin(), last.end());
    return out;
}

CompressionType type_cell(const std::string& cell) {
    if (cell != "1" && cell != "2") {
        throw std::runtime_error("not a type: '" + cell + "'");
    }
    return cell == "1" ? CompressionType::type1 : CompressionType::type2;
}

Bytes header(CompressionType type, std::size_t size) {
    Bytes out(header_size);
    write_header({type, static_cast<std::uint32_t>(size)}, std::span<std::uint8_t, header_size>(out));
    return out;
}

TEST(FormatDoc, WrittenExamplesAreWhatKorvexWrites) {
    const auto rows = table("| Input | Type | File |");
    // Without rows the loop would check nothing and the test would pass.
    ASSERT_FALSE(rows.empty());
    TempDir dir;
    for (const auto& row : rows) {
        // The trace is built before the row's length is asserted, so at() is used: a short row
        // throws here instead of being read past its end.
        SCOPED_TRACE(row.at(0) + " as type " + row.at(1));
        ASSERT_EQ(row.size(), 3u);
        const Bytes input = input_cell(row[0]);
        const CompressionType type = type_cell(row[1]);
        const Bytes file = hex_bytes(without_backticks(row[2]));
        ASSERT_GE(file.size(), header_size);
        EXPECT_EQ(hex(Bytes(file.begin(), file.begin() + header_size)), hex(header(type, input.size())));
        const Bytes stream(file.begin() + header_size, file.end());
        EXPECT_EQ(hex(reference_encode(type, input)), hex(stream));

        write_file(dir / "in", input);
        RunResult r = run_korvex({type == CompressionType::type1 ? "-c" : "-c2", "in", "packed"}, dir.path());
        // The tool exits with 1 on success.
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_EQ(hex(read_file(dir / "packed").value_or(Bytes{})), hex(file));

        // Replaces the tool's output with the page's bytes, so that -d is tested on the documented
        // file even if packing went wrong.
        write_file(dir / "packed", file);
        r = run_korvex({"-d", "packed", "out"}, dir.path());
        EXPECT_EQ(r.status, 1) << r.output;
        // Compared as an optional, so a missing file differs even from an empty input.
        EXPECT_EQ(read_file(dir / "out"), input);
    }
}

TEST(FormatDoc, ReadExamplesAreWhatKorvexReads) {
    const auto rows = table("| Stream | Size | Type | Output |");
    ASSERT_FALSE(rows.empty());
    TempDir dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.at(0) + " of size " + row.at(1) + " as type " + row.at(2));
        ASSERT_EQ(row.size(), 4u);
        const Bytes stream = input_cell(row[0]);
        const std::size_t size = std::stoul(row[1]);
        const CompressionType type = type_cell(row[2]);
        const Bytes expected = input_cell(row[3]);
        ASSERT_EQ(expected.size(), size);

        // The buffer's length is how decode_stream learns the output size.
        Bytes output(size, 0);
        decode_stream(type, stream, output);
        EXPECT_EQ(hex(output), hex(expected));
        EXPECT_EQ(hex(reference_decode(type, stream, size)), hex(expected));

        // The page lists these streams without a header, so one is put in front for the tool.
        write_file(dir / "packed", concat({header(type, size), stream}));
        const RunResult r = run_korvex({"-d", "packed", "out"}, dir.path());
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_EQ(hex(read_file(dir / "out").value_or(Bytes{})), hex(expected));
    }
}

}  // namespace
}  // namespace korvex::test
