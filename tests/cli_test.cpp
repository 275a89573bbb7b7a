/*
 * Runs the korvex executable in a temporary folder and checks what it prints, its exit status and
 * the bytes it leaves on disk. A table of command lines covers argument handling; the tests after
 * it pin the file format in both directions, then compare whole round trips and the encoder called
 * directly. Files in the folder link successive runs: the output of one is the input of the next,
 * so the order of calls within a test matters.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "codec/workspace.h"
#include "tests/adversarial.h"
#include "tests/test_util.h"

namespace korvex::test {
namespace {

namespace fs = std::filesystem;

// Compared with the tool's output as a whole, so the leading newline and the column spacing count
// too.
const std::string usage =
    "\nkorvex 0.3 by pelgrune\n\n"
    "Usage: korvex [OPTION] INFILE OUTFILE\n"
    "  -c       compress INFILE into OUTFILE\n"
    "  -c2      compress INFILE into OUTFILE using type2 compression\n"
    "  -d       decompress INFILE into OUTFILE\n"
    "  -h       display this help and exit\n";
const std::string no_action = "korvex: no action specified\nTry `korvex -h' for help\n";
const std::string invalid = "korvex: invalid operand\nTry `korvex -h' for help\n";
const std::string no_input = "korvex: no input file specified\nTry `korvex -h' for help\n";
const std::string no_output = "korvex: no output file specified\nTry `korvex -h' for help\n";
const std::string unknown_type = "Error: File not compressed or unknown compression type!\n";

// The folder every command line runs in: "a" is a plain file, "packed" a
// type 1 file of "a", and "out" is the name any action may create.
const Bytes plain = bytes("hello hello hello hello");

struct CommandCase {
    std::vector<std::string> args;
    std::string output;
    // The reverse of the usual shell convention: 1 after a finished action or the help text, 0
    // after an error.
    int status;
    bool creates_out;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CommandCase. The quotes keep an empty argument visible in a failure message, as in korvex '-c'
// '' 'out'.
void PrintTo(const CommandCase& c, std::ostream* os) {
    *os << "korvex";
    for (const auto& a : c.args) {
        *os << " '" << a << "'";
    }
}

// The table is registered as Arguments/CommandLine, which is why the plain tests below can use the
// suite name CommandLine without clashing with this fixture.
class CommandLine : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandLine, PrintsExitsAndWrites) {
    const CommandCase& c = GetParam();
    TempDir dir;
    write_file(dir / "a", plain);
    write_file(dir / "b", plain);
    // Three inputs that -d must refuse: type bytes 0 and 3, which are neither 1 nor 2, and a file
    // of three bytes, shorter than the five-byte header. The file empty1 is the valid counterpart,
    // a header alone with size zero.
    write_file(dir / "zero", bytes({0, 5, 0, 0, 0, 1, 2}));
    write_file(dir / "three", bytes({3, 1, 0, 0, 0}));
    write_file(dir / "short", bytes({1, 0, 0}));
    write_file(dir / "empty1", bytes({1, 0, 0, 0, 0}));
    const RunResult r = run_korvex(c.args, dir.path());
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(fs::exists(dir / "out"), c.creates_out);
    // Nothing is left behind beside OUTFILE, and the input is untouched.
    EXPECT_EQ(read_file(dir / "a"), plain);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) {
        ++entries;
    }
    // Six files were written above, so a run that creates "out" must end with seven entries and
    // any other with six. A leftover temporary file would raise the count. Adding an input file to
    // this test means changing the 6.
    EXPECT_EQ(entries, 6u + (c.creates_out ? 1u : 0u));
}

// The expected results show that arguments are judged from left to right: -h before -x prints the
// usage, while a third operand before -h is already invalid. Only the start of an option counts,
// so -cz acts as -c and -c2x as -c2, but case matters and -C is refused. Operands and options may
// be mixed, as in a -c out. A missing action is reported ahead of missing file names.
INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandLine,
    ::testing::Values(
        CommandCase{{}, no_action, 0, false}, CommandCase{{"a", "out"}, no_action, 0, false},
        CommandCase{{"-c", "a"}, no_output, 0, false}, CommandCase{{"-c"}, no_input, 0, false},
        CommandCase{{"-x", "a", "out"}, invalid, 0, false},
        CommandCase{{"a", "b", "c", "-c"}, invalid, 0, false}, CommandCase{{"-h"}, usage, 1, false},
        CommandCase{{"-hx"}, usage, 1, false}, CommandCase{{"-help", "a"}, usage, 1, false},
        CommandCase{{"a", "out", "-h"}, usage, 1, false}, CommandCase{{"-h", "-x"}, usage, 1, false},
        CommandCase{{"a", "b", "c", "-h"}, invalid, 0, false}, CommandCase{{"-"}, invalid, 0, false},
        CommandCase{{"-C", "a", "out"}, invalid, 0, false},
        CommandCase{{"-D", "a", "out"}, invalid, 0, false},
        CommandCase{{"--c", "a", "out"}, invalid, 0, false}, CommandCase{{"-c", "a", "out"}, "", 1, true},
        CommandCase{{"-cz", "a", "out"}, "", 1, true}, CommandCase{{"-c2x", "a", "out"}, "", 1, true},
        CommandCase{{"a", "-c", "out"}, "", 1, true},
        CommandCase{{"-c", "", "out"}, "Error: Couldn't read file ''!\n", 0, false},
        CommandCase{{"-c", "missing", "out"}, "Error: Couldn't read file 'missing'!\n", 0, false},
        CommandCase{{"-d", ".", "out"}, "Error: Couldn't read file '.'!\n", 0, false},
        CommandCase{{"-d", "zero", "out"}, unknown_type, 0, false},
        CommandCase{{"-d", "three", "out"}, unknown_type, 0, false},
        CommandCase{{"-d", "short", "out"}, unknown_type, 0, false},
        CommandCase{{"-dx", "empty1", "out"}, "", 1, true},
        CommandCase{{"-c", "-d", "empty1", "out"}, "", 1, true}));

TEST(CommandLine, LastActionOptionWins) {
    TempDir dir;
    write_file(dir / "a", plain);
    ASSERT_EQ(run_korvex({"-d", "-c2", "a", "packed"}, dir.path()).status, 1);
    // The first byte of a packed file is its type, so 2 proves that -c2 overrode the earlier -d.
    EXPECT_EQ(read_file(dir / "packed")->at(0), 2);
    ASSERT_EQ(run_korvex({"-c2", "-d", "packed", "out"}, dir.path()).status, 1);
    EXPECT_EQ(read_file(dir / "out"), plain);
}

// Feeds the decoder bytes written out by hand, so an error shared by encoder and decoder cannot
// hide as it could in a round trip. The four bytes after the type hold the size, lowest first:
// 0x2C, 1, 0, 0 is 44 + 256 = 300. In the first two cases three literals leave nine of the twelve
// bytes to the final pair, whose first byte differs between the types.
TEST(CommandLine, DecompressesHandMadeFiles) {
    TempDir dir;
    const Bytes abc = bytes("abcabcabcabc");
    const struct {
        Bytes file;
        Bytes expected;
    } cases[] = {
        {bytes({1, 12, 0, 0, 0, 3, 'a', 'b', 'c', 0xB0, 2}), abc},
        {bytes({2, 12, 0, 0, 0, 3, 'a', 'b', 'c', 0xE0, 2}), abc},
        {bytes({2, 0x2C, 1, 0, 0, 0x7F, 0x2C, 1, 0x78}), repeat(0x78, 300)},
        {bytes({1, 0, 0, 0, 0}), {}},
        // A stream that stops short: the rest is zeros, the size as the header says.
        {bytes({1, 6, 0, 0, 0, 2, 0x41, 0x42, 0, 3, 0x43}), bytes({0x41, 0x42, 0, 0, 0, 0})},
    };
    for (const auto& c : cases) {
        write_file(dir / "in", c.file);
        const RunResult r = run_korvex({"-d", "in", "out"}, dir.path());
        EXPECT_EQ(r.output, "");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(hex(*read_file(dir / "out")), hex(c.expected));
    }
}

// The expected bytes for "abcabcabcabc" are those of the hand-made files above, which ties the
// encoder to the same format as the decoder. Empty input must yield the five header bytes and no
// stream.
TEST(CommandLine, CompressWritesHeaderAndStream) {
    TempDir dir;
    write_file(dir / "a", bytes("abcabcabcabc"));
    write_file(dir / "empty", {});
    ASSERT_EQ(run_korvex({"-c", "a", "one"}, dir.path()).status, 1);
    ASSERT_EQ(run_korvex({"-c2", "a", "two"}, dir.path()).status, 1);
    ASSERT_EQ(run_korvex({"-c", "empty", "e1"}, dir.path()).status, 1);
    ASSERT_EQ(run_korvex({"-c2", "empty", "e2"}, dir.path()).status, 1);
    EXPECT_EQ(hex(*read_file(dir / "one")), "01 0C 00 00 00 03 61 62 63 B0 02");
    EXPECT_EQ(hex(*read_file(dir / "two")), "02 0C 00 00 00 03 61 62 63 E0 02");
    EXPECT_EQ(hex(*read_file(dir / "e1")), "01 00 00 00 00");
    EXPECT_EQ(hex(*read_file(dir / "e2")), "02 00 00 00 00");
}

// Passes only if the input has been read before its path is overwritten; truncating the output
// first would destroy the data.
TEST(CommandLine, SamePathForInputAndOutput) {
    TempDir dir;
    const Bytes data = random_bytes(5000, 4, 1);
    write_file(dir / "f", data);
    ASSERT_EQ(run_korvex({"-c2", "f", "f"}, dir.path()).status, 1);
    // Shows that the first run really replaced the file.
    EXPECT_NE(read_file(dir / "f"), data);
    ASSERT_EQ(run_korvex({"-d", "f", "f"}, dir.path()).status, 1);
    EXPECT_EQ(read_file(dir / "f"), data);
}

TEST(CommandLine, NewOutputIsOwnerOnly) {
    TempDir dir;
    write_file(dir / "a", plain);
    ASSERT_EQ(run_korvex({"-c", "a", "out"}, dir.path()).status, 1);
    // The struct keyword is needed because a function named stat hides the type.
    struct stat st {};
    ASSERT_EQ(::stat((dir / "out").c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Real files and generated ones come back byte for byte through the
// executable, and compressing a compressed file works too.
TEST(CommandLine, RoundTrips) {
    TempDir dir;
    std::vector<std::pair<std::string, Bytes>> inputs = {
        {"empty", {}},
        {"one", bytes({7})},
        {"random", random_bytes(70000, 256, 3)},
        {"binary_alphabet", random_bytes(50000, 2, 4)},
        {"runs", concat({repeat(1, 70000), repeat(2, 259), repeat(3, 260), repeat(4, 3)})},
        {"periodic",
         [] {
             Bytes p;
             for (int i = 0; i < 40000; ++i) {
                 // Only the first 17 of the 20 characters are used, giving a period of 17 bytes.
                 p.push_back(static_cast<std::uint8_t>("0123456789abcdefghij"[i % 17]));
             }
             return p;
         }()},
    };
    for (const auto& file : corpus_files()) {
        inputs.emplace_back(file.filename().string(), *read_file(file));
    }
    for (const auto& [name, data] : inputs) {
        write_file(dir / "in", data);
        for (const char* option : {"-c", "-c2"}) {
            ASSERT_EQ(run_korvex({option, "in", "packed"}, dir.path()).status, 1) << name;
            // Packs the packed file again, so two -d runs are needed to return: "once" must equal
            // "packed", and "out" the original. No type is given to -d, which takes it from the
            // header.
            ASSERT_EQ(run_korvex({option, "packed", "twice"}, dir.path()).status, 1) << name;
            ASSERT_EQ(run_korvex({"-d", "twice", "once"}, dir.path()).status, 1) << name;
            ASSERT_EQ(run_korvex({"-d", "once", "out"}, dir.path()).status, 1) << name;
            ASSERT_EQ(read_file(dir / "once"), read_file(dir / "packed")) << name << " " << option;
            ASSERT_EQ(read_file(dir / "out"), data) << name << " " << option;
        }
    }
}

// The tool reads and encodes its input a block at a time; the file it
// writes must be the one the whole-input encoder makes, wherever the blocks'
// edges fall: in literal runs, in fills longer than a block's look-ahead, in
// copies, and within the first window of history. One thread alone takes
// blocks of another size than several, so both are run.
TEST(CommandLine, BlockwiseMatchesWholeInputEncoder) {
    TempDir dir;
    std::vector<std::pair<std::string, Bytes>> inputs = adversarial_inputs(std::size_t{3} << 20);
    Bytes mixed;
    // Alternates random stretches of 1 to 200000 bytes with fills of 1 to 140000 until at least 5
    // MiB are reached. Seed 1, for example, adds 7920 random bytes and a fill of 104730.
    for (std::uint64_t seed = 0; mixed.size() < (std::size_t{5} << 20); ++seed) {
        const auto length = static_cast<std::size_t>(1 + seed * 7919 % 200000);
        mixed = concat({mixed, random_bytes(length, 1 + seed % 256, seed),
                        repeat(static_cast<std::uint8_t>(seed), 1 + seed * 104729 % 140000)});
    }
    inputs.emplace_back("mixed", mixed);
    inputs.emplace_back("random", random_bytes(std::size_t{3} << 20, 256, 9));
    inputs.emplace_back("zeros", Bytes(std::size_t{3} << 20, 0));
    const std::size_t one_cpu = allowed_cpus().front();
    // One workspace serves all the calls below, so its contents from an earlier input must not
    // affect a later result.
    const auto workspace = std::make_unique<EncoderWorkspace>();
    for (const auto& [name, data] : inputs) {
        write_file(dir / "in", data);
        for (const CompressionType type : {CompressionType::type1, CompressionType::type2}) {
            Bytes expected(header_size + stream_bound(data.size()));
            write_header({type, static_cast<std::uint32_t>(data.size())},
                         std::span(expected).first<header_size>());
            // The buffer starts at the worst-case size. The argument is evaluated before resize
            // runs, so encoding into the span is finished when the vector is cut to header plus
            // stream.
            expected.resize(header_size +
                            encode_stream(type, data, std::span(expected).subspan(header_size), *workspace));
            const char* option = type == CompressionType::type1 ? "-c" : "-c2";
            ASSERT_EQ(run_korvex({option, "in", "packed"}, dir.path(), {one_cpu}).status, 1) << name;
            ASSERT_EQ(read_file(dir / "packed"), expected) << name << " " << option << " on one CPU";
            ASSERT_EQ(run_korvex({option, "in", "packed"}, dir.path()).status, 1) << name;
            ASSERT_EQ(read_file(dir / "packed"), expected) << name << " " << option;
            ASSERT_EQ(run_korvex({"-d", "packed", "out"}, dir.path()).status, 1) << name;
            ASSERT_EQ(read_file(dir / "out"), data) << name << " " << option;
        }
    }
}

}  // namespace
}  // namespace korvex::test
