// The file layer, called directly: what a size limit
// lets through, from a pipe that says nothing of its length and from a file
// that does.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>

#include "lib/files/file_io.h"
#include "tests/test_util.h"

namespace korvex::test {
namespace {

// What read_rest makes of `size` bytes after `head`, with at most `limit`
// bytes in all, from a pipe or from a file.
std::optional<Buffer> read_limited(std::size_t size, std::uint64_t limit, bool piped,
                                   const Bytes& head = {}) {
    const Bytes data = random_bytes(size, 256, size);
    TempDir dir;
    std::string path = (dir / "in").string();
    int ends[2] = {-1, -1};
    std::thread writer;
    if (piped) {
        if (::pipe(ends) != 0) {
            throw std::runtime_error("pipe failed");
        }
        path = "/dev/fd/" + std::to_string(ends[0]);
        // The reader may stop early; the writer then sees EPIPE, not SIGPIPE's end.
        writer = std::thread([&data, fd = ends[1]] {
            for (std::size_t done = 0; done < data.size();) {
                const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
                if (n <= 0) {
                    break;
                }
                done += static_cast<std::size_t>(n);
            }
            ::close(fd);
        });
    } else {
        write_file(path, data);
    }
    files::InputFile in;
    std::optional<Buffer> got;
    if (in.open(path.c_str())) {
        got = files::read_rest(in, limit, head);
    }
    in.close();
    if (piped) {
        ::close(ends[0]);
        writer.join();
    }
    if (got) {
        EXPECT_EQ(Bytes(got->data(), got->data() + got->size()), concat({head, data}));
        EXPECT_TRUE(in.failure().ok());
    } else {
        // Refused for its size, naming the file, with no errno to give.
        EXPECT_EQ(in.failure().outcome, files::Outcome::too_large);
        EXPECT_STREQ(in.failure().path, path.c_str());
        EXPECT_EQ(in.failure().error, 0);
    }
    return got;
}

TEST(ReadRest, TheLargestInputIsAcceptedAndOneMoreByteRefused) {
    std::signal(SIGPIPE, SIG_IGN);
    for (const bool piped : {true, false}) {
        // Around the first buffer (64 KiB for a pipe) and its growth.
        for (const std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{65536},
                                        std::size_t{65537}, std::size_t{200000}}) {
            SCOPED_TRACE(std::string(piped ? "pipe" : "file") + ", limit " + std::to_string(limit));
            EXPECT_TRUE(read_limited(limit, limit, piped));
            if (limit > 0) {
                EXPECT_TRUE(read_limited(limit - 1, limit, piped));
            }
            EXPECT_FALSE(read_limited(limit + 1, limit, piped));
            // With bytes already taken, which count towards the limit.
            if (limit >= 5) {
                const Bytes head = bytes({1, 2, 3, 4, 5});
                EXPECT_TRUE(read_limited(limit - 5, limit, piped, head));
                EXPECT_FALSE(read_limited(limit - 4, limit, piped, head));
            }
        }
    }
}

}  // namespace
}  // namespace korvex::test
