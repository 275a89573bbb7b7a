// Writes the sample files the tests take as real data: prose, a manual in
// HTML, a raw image, a program and a file of binary tables, each made the
// way such a file is made, so that they have the repeats, runs and
// structure of real files at every distance the formats reach. The output
// is the same bytes on every machine (integer arithmetic only, a generator
// of our own), so that a failure on one machine can be seen on another.
//
//   korvex_samples FOLDER
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Source of the pseudo-random choices in the samples. Each draw advances the one state, so the
// number and order of draws are part of the output: an added or moved call changes what is drawn
// after it, also in a Language that shares the generator.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {  // splitmix64
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15u);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        return z ^ (z >> 31);
    }
    // n must not be 0, since it is the divisor. The result is 0 to n - 1.
    std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }
    bool chance(std::uint32_t percent) { return below(100) < percent; }
    // N comes from the array's type. An entry listed twice, like the empty coda below, is drawn
    // twice as often.
    template <typename T, std::size_t N>
    const T& pick(const T (&items)[N]) {
        return items[below(static_cast<std::uint32_t>(N))];
    }

private:
    std::uint64_t state_;
};

// Words of a made-up language drawn by Zipf's law, and a stock of phrases
// that come back as the set expressions of a real text do.
class Language {
public:
    // Builds the words first and the phrases after them, because word() needs words_ and
    // cumulative_ filled. rng is the object rng_ refers to, so the caller's later draws carry on
    // from where this leaves off.
    explicit Language(Rng& rng) : rng_(rng) {
        static const char* const onsets[] = {"b", "c", "d", "f", "g",  "h",  "k",  "l",  "m",  "n",  "p", "r",
                                             "s", "t", "v", "w", "st", "tr", "pl", "ch", "sh", "th", ""};
        static const char* const vowels[] = {"a", "e", "i", "o", "u", "ea", "ou", "io", "y"};
        static const char* const codas[] = {"", "", "n", "r", "s", "t", "l", "nd", "st", "ck", "ng"};
        std::uint64_t total = 0;
        for (std::uint32_t rank = 0; rank < 3000; ++rank) {
            std::string word;
            // The 50 most frequent words get one or two syllables, the rest one to four. A
            // syllable has a vowel, so no word is empty, and words start with a lowercase letter,
            // which sentence() and title() need to capitalise it.
            for (std::uint32_t s = 0, n = 1 + rng.below(rank < 50 ? 2 : 4); s < n; ++s) {
                word += rng.pick(onsets);
                word += rng.pick(vowels);
                word += rng.pick(codas);
            }
            words_.push_back(word);
            // Weight falls as 1/rank: 1000000, 500000, 333333 and so on down to 333. None is 0, so
            // cumulative_ rises strictly.
            total += 1000000 / (rank + 1);
            cumulative_.push_back(total);
        }
        for (int p = 0; p < 300; ++p) {
            std::string phrase = word();
            for (std::uint32_t n = 1 + rng.below(5); n > 0; --n) {
                phrase += ' ' + word();
            }
            phrases_.push_back(phrase);
        }
    }

    // Draws a number below the total weight and finds by bisection the first entry of cumulative_
    // above it. As cumulative_[0] is 1000000, a pick of 999999 gives word 0 and a pick of 1000000
    // gives word 1. The last entry is above any pick, so the search ends on a valid index.
    const std::string& word() {
        const std::uint64_t pick = rng_.next() % cumulative_.back();
        std::size_t lo = 0, hi = cumulative_.size() - 1;
        while (lo < hi) {
            const std::size_t mid = (lo + hi) / 2;
            if (cumulative_[mid] > pick) {
                hi = mid;
            } else {
                lo = mid + 1;
            }
        }
        return words_[lo];
    }

    std::string sentence() {
        std::string s;
        for (std::uint32_t n = 5 + rng_.below(20), i = 0; i < n; ++i) {
            s += i == 0 ? "" : (rng_.chance(8) ? ", " : " ");
            s += rng_.chance(15) ? phrases_[rng_.below(static_cast<std::uint32_t>(phrases_.size()))] : word();
        }
        s[0] = static_cast<char>(s[0] - 'a' + 'A');
        return s + (rng_.chance(10) ? ";" : ".");
    }

    std::string title() {
        std::string t = word() + ' ' + word();
        t[0] = static_cast<char>(t[0] - 'a' + 'A');
        return t;
    }

private:
    // Held by reference: the generator must outlive this object.
    Rng& rng_;
    std::vector<std::string> words_;
    std::vector<std::uint64_t> cumulative_;
    std::vector<std::string> phrases_;
};

// A literal passed here becomes a std::string first and ends at its first zero byte; bytes with
// zeros among them need an explicit length, as the padding in program() has.
void append(Bytes& out, const std::string& text) { out.insert(out.end(), text.begin(), text.end()); }

// Breaks the paragraph at spaces so that lines stay within width, indent included. A word too long
// for the width is not split and gets a line of its own.
void wrap(Bytes& out, const std::string& paragraph, std::size_t width, const std::string& indent) {
    std::size_t column = 0;
    std::size_t start = 0;
    while (start < paragraph.size()) {
        std::size_t end = paragraph.find(' ', start);
        end = end == std::string::npos ? paragraph.size() : end;
        const std::string word = paragraph.substr(start, end - start);
        // At width 72, a line of 70 takes a one-letter word (70 + 1 + 1 = 72) but not a two-letter
        // one. Testing column > 0 keeps an overlong first word from leaving an empty line before
        // it.
        if (column > 0 && column + 1 + word.size() > width) {
            append(out, "\n");
            column = 0;
        }
        append(out, column == 0 ? indent : " ");
        append(out, word);
        column += (column == 0 ? indent.size() : 1) + word.size();
        start = end + 1;
    }
    append(out, "\n");
}

// A licence or a long document: numbered sections of wrapped paragraphs.
Bytes prose(std::size_t size) {
    // The five generators use seeds 1 to 5, so a change to the draws of one leaves the bytes of
    // the others as they were.
    Rng rng(1);
    Language language(rng);
    Bytes out;
    // The size is checked once per section, so the text overshoots and the resize cuts it to
    // length, wherever in a sentence that falls.
    for (std::uint32_t section = 1; out.size() < size; ++section) {
        append(out, std::to_string(section) + ". " + language.title() + ".\n\n");
        for (std::uint32_t p = 1 + rng.below(5); p > 0; --p) {
            std::string paragraph;
            for (std::uint32_t n = 2 + rng.below(6); n > 0; --n) {
                paragraph += paragraph.empty() ? "" : " ";
                paragraph += language.sentence();
            }
            wrap(out, paragraph, 72, rng.chance(30) ? "   " : "");
            append(out, "\n");
        }
    }
    out.resize(size);
    return out;
}

// A manual: nested markup, links between sections, tables of options.
Bytes markup(std::size_t size) {
    Rng rng(2);
    Language language(rng);
    Bytes out;
    append(out, "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" +
                    language.title() +
                    "</title>\n<link rel=\"stylesheet\" href=\"manual.css\">\n</head>\n<body>\n");
    for (std::uint32_t section = 1; out.size() < size; ++section) {
        append(out, "<div class=\"section\" id=\"sec-" + std::to_string(section) +
                        "\">\n<h2><a href=\"#sec-" + std::to_string(section) + "\">" +
                        std::to_string(section) + "</a> " + language.title() + "</h2>\n");
        for (std::uint32_t p = 1 + rng.below(4); p > 0; --p) {
            std::string paragraph;
            for (std::uint32_t n = 1 + rng.below(4); n > 0; --n) {
                paragraph += paragraph.empty() ? "" : " ";
                paragraph += language.sentence();
                if (rng.chance(40)) {
                    // Links go to this section or an earlier one, so the id they name is already
                    // in the text.
                    paragraph += " See <a href=\"#sec-" + std::to_string(1 + rng.below(section)) + "\">" +
                                 language.title() + "</a>.";
                }
                if (rng.chance(30)) {
                    paragraph += " <code>" + language.word() + "_" + language.word() + "</code>";
                }
            }
            append(out, "<p>\n");
            wrap(out, paragraph, 100, "");
            append(out, "</p>\n");
        }
        if (rng.chance(40)) {
            append(out,
                   "<table class=\"options\">\n<tr><th>Option</th><th>Default</th><th>Meaning</th></tr>\n");
            for (std::uint32_t r = 2 + rng.below(8); r > 0; --r) {
                append(out, "<tr>\n  <td><code>--" + language.word() + "-" + language.word() +
                                "</code></td>\n  <td>" + std::to_string(rng.below(4096)) + "</td>\n  <td>" +
                                language.sentence() + "</td>\n</tr>\n");
            }
            append(out, "</table>\n");
        }
        append(out, "</div>\n");
    }
    out.resize(size);
    return out;
}

// A chart as raw RGB pixels: a white page with a grid, filled boxes with
// dark outlines, a shaded band and scattered noisy points.
Bytes image(std::uint32_t width, std::uint32_t height) {
    // Later shapes paint over earlier ones: grid, band, then box by box with its points. width
    // must be at least 40 and height at least 3, or width - 40 wraps and below() gets 0.
    Rng rng(3);
    Bytes out(std::size_t{width} * height * 3, 0xFF);
    // Pixels off the page are dropped: the boxes and the points under them can reach below the
    // last row.
    auto set = [&](std::uint32_t x, std::uint32_t y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        if (x < width && y < height) {
            std::uint8_t* p = &out[(std::size_t{y} * width + x) * 3];
            p[0] = r, p[1] = g, p[2] = b;
        }
    };
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            if (x % 50 == 0 || y % 50 == 0) {
                set(x, y, 0xDD, 0xDD, 0xDD);
            }
        }
    }
    for (std::uint32_t y = height * 3 / 4; y < height * 3 / 4 + 30; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            // At width 1400 this rises from 0x60 at the left to 0xEF at x = 1399, a shade lasting
            // nine or ten pixels. The multiplication has to come first, as 0x90 / width alone is 0
            // there.
            const auto shade = static_cast<std::uint8_t>(0x60 + x * 0x90 / width);
            set(x, y, shade, static_cast<std::uint8_t>(shade / 2 + 0x40), 0xF0);
        }
    }
    for (std::uint32_t box = 0; box < 8; ++box) {
        const std::uint32_t x0 = 20 + box * (width - 40) / 8, x1 = x0 + (width - 40) / 10;
        const std::uint32_t y0 = 30 + rng.below(height / 3), y1 = y0 + 40 + rng.below(height / 3);
        const auto r = static_cast<std::uint8_t>(rng.below(256)),
                   g = static_cast<std::uint8_t>(rng.below(256)),
                   b = static_cast<std::uint8_t>(rng.below(256));
        for (std::uint32_t y = y0; y <= y1; ++y) {
            for (std::uint32_t x = x0; x <= x1; ++x) {
                const bool edge = x == x0 || x == x1 || y == y0 || y == y1 || y == (y0 + y1) / 2;
                if (edge) {
                    set(x, y, 0x20, 0x20, 0x20);
                } else {
                    set(x, y, r, g, b);
                }
            }
        }
        for (std::uint32_t n = 0; n < 40; ++n) {
            // Within 7 pixels of the box's centre, 5 to 64 rows below its lower edge; a point is
            // two pixels wide.
            const std::uint32_t x = (x0 + x1) / 2 + rng.below(15) - 7, y = y1 + 5 + rng.below(60);
            const auto v = static_cast<std::uint8_t>(rng.below(80));
            set(x, y, v, v, v);
            set(x + 1, y, v, v, v);
        }
    }
    return out;
}

// Writes the low count bytes of value, lowest first, and drops the rest: 0x1234 in two bytes is 34
// 12. Callers rely on the dropping to store wrapped negative offsets.
void put_le(Bytes& out, std::uint64_t value, int count) {
    for (int i = 0; i < count; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// The same with the highest byte first: 0x1234 gives 12 34.
void put_be(Bytes& out, std::uint64_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// Pads with fill up to the next multiple of to; a size that already is one stays. With to = 4096,
// 4097 becomes 8192 and 4096 stays.
void align(Bytes& out, std::size_t to, std::uint8_t fill) {
    out.resize((out.size() + to - 1) / to * to, fill);
}

// A program as a compiler and linker lay one out: a header, machine code in
// functions of prologue, body and epilogue, read-only strings, a symbol
// table, its names and relocations, each section on its own page.
Bytes program(std::size_t code_size) {
    // code_size is the file offset from which no further function is begun. It counts the 4096
    // bytes of the header page and has to exceed them: without a function, starts is empty and the
    // draws from it below would divide by 0.
    Rng rng(4);
    Language language(rng);
    Bytes out = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0};
    out.resize(64, 0);
    out[16] = 3, out[18] = 0x3E, out[20] = 1;
    align(out, 4096, 0);
    std::vector<std::uint32_t> starts;
    while (out.size() < code_size) {
        // Noted before the body is made, so that even the first function has a call target,
        // itself. Calls go to the current function or back to earlier ones.
        starts.push_back(static_cast<std::uint32_t>(out.size()));
        append(out, "\x55\x48\x89\xE5");  // push rbp; mov rbp, rsp
        if (rng.chance(50)) {
            append(out, "\x41\x57\x41\x56\x53");  // push r15; push r14; push rbx
        }
        out.insert(out.end(), {0x48, 0x83, 0xEC, static_cast<std::uint8_t>(8 * (1 + rng.below(12)))});
        for (std::uint32_t n = 4 + rng.below(60); n > 0; --n) {
            const auto reg = static_cast<std::uint8_t>(rng.below(8));
            // A negative displacement in one byte: the first slot is 0x100 - 8 = 0xF8 for -8, the
            // twelfth 0xA0 for -96.
            const auto slot = static_cast<std::uint8_t>(0x100 - 8 * (1 + rng.below(12)));
            switch (rng.below(8)) {
                case 0:  // mov reg, [rbp - slot]
                case 1:
                    // The register number goes into bits 3 to 5, which are 0 in 0x45: register 7
                    // gives 0x7D.
                    out.insert(out.end(), {0x48, 0x8B, static_cast<std::uint8_t>(0x45 | reg << 3), slot});
                    break;
                case 2:  // mov [rbp - slot], reg
                    out.insert(out.end(), {0x48, 0x89, static_cast<std::uint8_t>(0x45 | reg << 3), slot});
                    break;
                case 3: {  // call another function
                    const std::uint32_t target = starts[rng.below(static_cast<std::uint32_t>(starts.size()))];
                    out.push_back(0xE8);
                    // A call counts from the byte after its four-byte operand. With 0xE8 already
                    // written, out.size() is where the operand starts, hence the further 4: target
                    // 4096 from an operand at 4200 gives -108, stored as 94 FF FF FF.
                    put_le(out, target - static_cast<std::uint32_t>(out.size()) - 4, 4);
                    break;
                }
                case 4:  // lea reg, [rip + data]
                    out.insert(out.end(), {0x48, 0x8D, static_cast<std::uint8_t>(0x05 | reg << 3)});
                    put_le(out, 0x20000 + 8 * rng.below(4096), 4);
                    break;
                case 5:  // cmp reg, imm8; jcc short
                    out.insert(out.end(), {0x48, 0x83, static_cast<std::uint8_t>(0xF8 | reg),
                                           static_cast<std::uint8_t>(rng.below(16)),
                                           static_cast<std::uint8_t>(0x74 + rng.below(4)),
                                           static_cast<std::uint8_t>(rng.below(64))});
                    break;
                case 6:  // xor reg, reg; test reg, reg
                    out.insert(out.end(), {0x31, static_cast<std::uint8_t>(0xC0 | reg << 3 | reg), 0x48, 0x85,
                                           static_cast<std::uint8_t>(0xC0 | reg << 3 | reg)});
                    break;
                default:  // add reg, imm32
                    out.insert(out.end(), {0x48, 0x81, static_cast<std::uint8_t>(0xC0 | reg)});
                    put_le(out, rng.chance(70) ? 8 * rng.below(64) : rng.next(), 4);
            }
        }
        append(out, "\x48\x83\xC4\x08\x5D\xC3");  // add rsp, 8; pop rbp; ret
        // Pads so that the next function starts on a multiple of 16. The six-byte filler is used
        // while it fits: from a remainder of 4 two of them reach 16, from 13 three single bytes
        // do. Its length is given because it ends in zero bytes.
        while (out.size() % 16 != 0) {
            append(out, out.size() % 16 <= 10 ? std::string("\x66\x0F\x1F\x44\x00\x00", 6) : "\x90");
        }
    }
    align(out, 4096, 0);
    for (int n = 0; n < 600; ++n) {  // messages and format strings
        append(out, language.title() + ": %s (" + language.word() + " %d)\n");
        out.push_back(0);
    }
    align(out, 4096, 0);
    // Names are gathered apart, because the symbol table comes before them in the file and holds
    // their offsets.
    std::string names;
    std::vector<std::uint32_t> name_offsets;
    for (std::size_t f = 0; f < starts.size(); ++f) {
        name_offsets.push_back(static_cast<std::uint32_t>(names.size()));
        const std::string space = language.word(), name = language.word() + "_" + language.word();
        names +=
            "_ZN6korvex" + std::to_string(space.size()) + space + std::to_string(name.size()) + name + "Ev";
        names.push_back('\0');
    }
    for (std::size_t f = 0; f < starts.size(); ++f) {  // symbols of 24 bytes
        put_le(out, name_offsets[f], 4);
        out.insert(out.end(), {0x12, 0, 14, 0});
        put_le(out, 0x401000 + starts[f], 8);
        // Size as the distance to the next function; the last is measured to code_size, which the
        // loop's condition keeps above its start.
        put_le(out, (f + 1 < starts.size() ? starts[f + 1] : code_size) - starts[f], 8);
    }
    align(out, 4096, 0);
    append(out, names);
    align(out, 4096, 0);
    for (std::uint64_t offset = 0x3000; offset < 0x3000 + 8 * 3000; offset += 8) {  // relocations
        put_le(out, offset, 8);
        put_le(out, 8, 8);
        put_le(out, 0x401000 + starts[rng.below(static_cast<std::uint32_t>(starts.size()))], 8);
    }
    return out;
}

// Tables of a font file: outlines of small big-endian coordinates and
// repeated flags, their offsets, and the metrics of every glyph.
Bytes tables(std::uint32_t glyphs) {
    Rng rng(5);
    // Outlines are built on their own first: the file puts their offsets and the metrics ahead of
    // them.
    Bytes outlines;
    std::vector<std::uint32_t> offsets;
    for (std::uint32_t g = 0; g < glyphs; ++g) {
        offsets.push_back(static_cast<std::uint32_t>(outlines.size()));
        const std::uint32_t contours = 1 + rng.below(3), points = 8 + rng.below(40);
        put_be(outlines, contours, 2);
        for (int i = 0; i < 4; ++i) {
            put_be(outlines, i < 2 ? rng.below(100) : 500 + rng.below(1000), 2);
        }
        for (std::uint32_t c = 1; c <= contours; ++c) {
            // Index of the contour's last point: 20 points in 3 contours give 5, 12 and 19. The
            // final one comes to points - 1.
            put_be(outlines, points * c / contours - 1, 2);
        }
        put_be(outlines, 0, 2);
        for (std::uint32_t p = 0; p < points; ++p) {
            outlines.push_back(rng.chance(70) ? 0x37 : 0x01);
        }
        for (std::uint32_t p = 0; p < 2 * points; ++p) {
            outlines.push_back(static_cast<std::uint8_t>(rng.chance(20) ? rng.below(256) : rng.below(24)));
        }
        align(outlines, 2, 0);
    }
    // One entry more than there are glyphs, so that glyph g runs from entry g to entry g + 1,
    // padding included. The offsets count from the start of the outlines, not of the file.
    offsets.push_back(static_cast<std::uint32_t>(outlines.size()));
    Bytes out = {0, 1, 0, 0, 0, 3};
    out.resize(64, 0);
    for (const std::uint32_t offset : offsets) {
        put_be(out, offset, 4);
    }
    for (std::uint32_t g = 0; g < glyphs; ++g) {
        put_be(out, 1000 + 8 * rng.below(50), 2);
        put_be(out, rng.below(120), 2);
    }
    out.insert(out.end(), outlines.begin(), outlines.end());
    return out;
}

}  // namespace

// Makes the samples in memory, then writes them one by one, replacing files of the same name. Exit
// code 2 means a wrong argument count, 1 a stream that reports failure.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: korvex_samples FOLDER\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    const std::pair<const char*, Bytes> samples[] = {
        {"text.txt", prose(200000)},      {"manual.html", markup(400000)}, {"image.rgb", image(1400, 143)},
        {"program.bin", program(450000)}, {"tables.bin", tables(3000)},
    };
    for (const auto& [name, data] : samples) {
        // Binary mode keeps newline bytes in the data from being translated on platforms that do
        // so.
        std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        if (!out) {
            std::fprintf(stderr, "korvex_samples: cannot write %s\n", (folder / name).c_str());
            return 1;
        }
    }
    return 0;
}
