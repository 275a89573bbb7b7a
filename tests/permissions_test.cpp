// Who may write what: the bits, owner, access list and attributes an OUTFILE
// keeps or gets, symbolic links, and korvex run as another user, which may
// write only where a plain write of its own would.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/failure_util.h"
#include "tests/test_util.h"

namespace korvex::test {
namespace {

namespace fs = std::filesystem;

Outcome run_with_umask(const std::vector<std::string>& args, const fs::path& cwd, mode_t mask) {
    Launch l(args, cwd);
    l.umask = mask;
    return launch(l);
}

TEST(Permissions, NewOutputIsOwnerOnlyUnderAnyUmask) {
    for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
        TempDir dir;
        write_file(dir / "a", plain);
        const Outcome r = run_with_umask({"-c", "a", "out"}, dir.path(), mask);
        ASSERT_EQ(r.status, 1) << r.text();
        EXPECT_EQ(mode_of(dir / "out") & 07777, 0600u) << "umask " << mask;
    }
}

TEST(Permissions, ExistingOutputKeepsItsBitsAndOwner) {
    const bool root = ::geteuid() == 0;
    for (const mode_t bits : {mode_t{0644}, mode_t{0640}, mode_t{0755}, mode_t{0604}, mode_t{0400}}) {
        for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
            TempDir dir;
            write_file(dir / "a", plain);
            write_file(dir / "out", bytes("old"));
            ASSERT_EQ(::chmod((dir / "out").c_str(), bits), 0);
            // Root can hand the file to anyone and must give it back to them.
            const bool chowned = root && ::chown((dir / "out").c_str(), 1234, 4321) == 0;
            const Outcome r = run_with_umask({"-c", "a", "out"}, dir.path(), mask);
            ASSERT_EQ(r.status, 1) << r.text();
            EXPECT_EQ(read_file(dir / "out")->at(0), 1);
            EXPECT_EQ(mode_of(dir / "out") & 07777, bits) << "umask " << mask;
            if (chowned) {
                struct stat st {};
                ASSERT_EQ(::stat((dir / "out").c_str(), &st), 0);
                EXPECT_EQ(st.st_uid, 1234u);
                EXPECT_EQ(st.st_gid, 4321u);
            }
        }
    }
}

// The link stays a link and the file it points to gets the result, with
// the target's bits; a dangling link gets its target created.
TEST(SymbolicLinks, TargetIsReplacedAndLinkStays) {
    TempDir dir;
    write_file(dir / "a", plain);
    fs::create_directory(dir / "sub");
    write_file(dir / "sub" / "real", bytes("old"));
    ASSERT_EQ(::chmod((dir / "sub" / "real").c_str(), 0664), 0);
    fs::create_symlink("sub/real", dir / "link");
    fs::create_symlink("link", dir / "chain");
    fs::create_symlink("../sub/new", dir / "sub" / "dangling");
    ASSERT_EQ(run({"-c", "a", "ref"}, dir.path()).status, 1);
    const Bytes expected = *read_file(dir / "ref");

    for (const std::string name : {"link", "chain"}) {
        write_file(dir / "sub" / "real", bytes("old"));
        const Outcome r = run({"-c", "a", name}, dir.path());
        ASSERT_EQ(r.status, 1) << r.text();
        EXPECT_TRUE(fs::is_symlink(dir / name));
        EXPECT_EQ(read_file(dir / "sub" / "real"), expected) << name;
        EXPECT_EQ(mode_of(dir / "sub" / "real") & 07777, 0664u);
    }
    EXPECT_EQ(fs::read_symlink(dir / "link"), "sub/real");
    EXPECT_EQ(entries(dir / "sub"), (std::set<std::string>{"dangling", "real"}));

    const Outcome r = run({"-c", "a", "sub/dangling"}, dir.path());
    ASSERT_EQ(r.status, 1) << r.text();
    EXPECT_TRUE(fs::is_symlink(dir / "sub" / "dangling"));
    EXPECT_EQ(read_file(dir / "sub" / "new"), expected);
    EXPECT_EQ(mode_of(dir / "sub" / "new") & 07777, 0600u);
}

// A link planted in a shared sticky folder by someone else is not followed,
// whatever the system's setting; links of the folder's owner are.
TEST(SymbolicLinks, PlantedInStickyFolderRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "making a link of another user needs root";
    }
    TempDir dir;
    write_file(dir / "a", plain);
    write_file(dir / "victim", bytes("root's file"));
    fs::create_directory(dir / "shared");
    ASSERT_EQ(::chmod((dir / "shared").c_str(), 01777), 0);
    fs::create_symlink("../victim", dir / "shared" / "planted");
    ASSERT_EQ(::lchown((dir / "shared" / "planted").c_str(), 1234, 1234), 0);
    fs::create_symlink("../victim", dir / "shared" / "own");
    // Also as the last link of a chain that starts outside.
    fs::create_symlink("shared/planted", dir / "chain");
    for (const std::string outfile : {"shared/planted", "chain"}) {
        const Outcome r = run({"-c", "a", outfile}, dir.path());
        EXPECT_EQ(r.text(), error_message("create", outfile, EACCES));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(text_of(dir / "victim"), "root's file");
        EXPECT_EQ(entries(dir / "shared"), (std::set<std::string>{"own", "planted"}));
    }
    EXPECT_EQ(run({"-c", "a", "shared/own"}, dir.path()).status, 1);
    EXPECT_EQ(read_file(dir / "victim"), compressed(plain));
}

// The access list of a file owned by `owner`: rw for the owner and for user
// 1234 and for others, r for the group, which the mask also limits.
Bytes access_list() {
    Bytes acl = {2, 0, 0, 0};
    const auto entry = [&acl](int tag, int perm, std::uint32_t id) {
        const Bytes e = bytes({tag & 0xFF, tag >> 8, perm, 0, int(id & 0xFF), int((id >> 8) & 0xFF),
                               int((id >> 16) & 0xFF), int(id >> 24)});
        acl.insert(acl.end(), e.begin(), e.end());
    };
    entry(0x01, 6, 0xFFFFFFFF);
    entry(0x02, 6, 1234);
    entry(0x04, 4, 0xFFFFFFFF);
    entry(0x10, 4, 0xFFFFFFFF);
    entry(0x20, 6, 0xFFFFFFFF);
    return acl;
}

std::optional<Bytes> attribute(const fs::path& path, const char* name) {
    Bytes value(256);
    const ssize_t n = ::getxattr(path.c_str(), name, value.data(), value.size());
    if (n < 0) {
        return std::nullopt;
    }
    value.resize(static_cast<std::size_t>(n));
    return value;
}

// What another user may and may not do to an OUTFILE: refused where a plain
// write would be refused, written in place where no new file may be made
// beside it, and never given wider access than the old file had.
TEST(OtherUser, WritesOnlyWhatAPlainWriteWould) {
    if (const std::string why = other_user_unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const Bytes ref = compressed(plain);
    const Bytes old = bytes("old");
    enum class Expect { refused, in_place, replaced };
    const struct {
        const char* what;
        mode_t folder_mode;
        uid_t folder_owner;
        uid_t file_owner;
        mode_t file_mode;
        bool acl;
        std::string infile;
        Expect expect;
        std::string verb;
        int error;
    } cases[] = {
        {"own read-only file", 0755, other_user, other_user, 0444, false, "a", Expect::refused, "write",
         EACCES},
        {"root's file in own folder", 0755, other_user, 0, 0644, false, "a", Expect::refused, "write",
         EACCES},
        {"own file in root's folder", 0755, 0, other_user, 0644, false, "a", Expect::in_place, "", 0},
        {"INFILE in root's folder", 0755, 0, other_user, 0644, false, "out", Expect::refused, "create",
         EACCES},
        {"root's file in sticky folder", 01777, 0, 0, 0666, false, "a", Expect::in_place, "", 0},
        {"root's file, group lost", 0777, 0, 0, 0666, false, "a", Expect::replaced, "", 0},
        {"root's file with access list", 0777, 0, 0, 0666, true, "a", Expect::refused, "write", EPERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir top;
        ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
        const fs::path dir = top / "d";
        fs::create_directory(dir);
        own(dir, c.folder_owner, c.folder_mode);
        write_file(dir / "a", plain);
        own(dir / "a", other_user, 0644);
        write_file(dir / "out", c.infile == "out" ? plain : old);
        own(dir / "out", c.file_owner, c.file_mode);
        if (c.acl) {
            const Bytes acl = access_list();
            if (::setxattr((dir / "out").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) !=
                0) {
                GTEST_SKIP() << "no access lists here: " << std::strerror(errno);
            }
        }
        const Bytes before = *read_file(dir / "out");
        const auto names = entries(dir);
        Launch l({"-c", c.infile, "out"}, dir);
        l.before_exec = as_user(other_user);
        const Outcome r = launch(l);
        ASSERT_NE(r.status, 126) << "cannot switch user";
        if (c.infile == "a") {
            EXPECT_EQ(read_file(dir / "a"), plain);
        }
        struct stat st {};
        ASSERT_EQ(::stat((dir / "out").c_str(), &st), 0);
        EXPECT_EQ(entries(dir), names);
        if (c.expect == Expect::refused) {
            EXPECT_EQ(r.text(), error_message(c.verb, "out", c.error));
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(read_file(dir / "out"), before);
            EXPECT_EQ(st.st_uid, c.file_owner);
            continue;
        }
        EXPECT_EQ(r.status, 1) << r.text();
        EXPECT_EQ(read_file(dir / "out"), ref);
        if (c.expect == Expect::in_place) {
            EXPECT_EQ(st.st_uid, c.file_owner);
            EXPECT_EQ(st.st_mode & 07777, c.file_mode);
        } else {
            EXPECT_EQ(st.st_uid, other_user);
            EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << st.st_mode;
        }
    }
}

// A replaced OUTFILE keeps its access list and the extended attributes the
// user may set; root keeps set-id bits, as a plain write by root would.
TEST(Permissions, AccessListAndAttributesKept) {
    TempDir dir;
    write_file(dir / "a", plain);
    write_file(dir / "out", bytes("old"));
    const Bytes acl = access_list();
    if (::setxattr((dir / "out").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0 ||
        ::setxattr((dir / "out").c_str(), "user.note", "kept", 4, 0) != 0) {
        GTEST_SKIP() << "no access lists or user attributes here: " << std::strerror(errno);
    }
    const mode_t mode = mode_of(dir / "out") & 07777;
    const Outcome r = run({"-c", "a", "out"}, dir.path());
    ASSERT_EQ(r.status, 1) << r.text();
    EXPECT_EQ(read_file(dir / "out"), compressed(plain));
    EXPECT_EQ(attribute(dir / "out", "system.posix_acl_access"), acl);
    EXPECT_EQ(attribute(dir / "out", "user.note"), bytes("kept"));
    EXPECT_EQ(mode_of(dir / "out") & 07777, mode);
}

// Nor does the new file get an access list the old one did not have, from
// the folder's default list.
TEST(Permissions, NoAccessListFromTheFolder) {
    TempDir dir;
    write_file(dir / "a", plain);
    write_file(dir / "out", bytes("old"));
    ASSERT_EQ(::chmod((dir / "out").c_str(), 0600), 0);
    const Bytes acl = access_list();
    if (::setxattr(dir.path().c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0) {
        GTEST_SKIP() << "no access lists here: " << std::strerror(errno);
    }
    const Outcome r = run({"-c", "a", "out"}, dir.path());
    ASSERT_EQ(r.status, 1) << r.text();
    EXPECT_EQ(attribute(dir / "out", "system.posix_acl_access"), std::nullopt);
    EXPECT_EQ(mode_of(dir / "out") & 07777, 0600u);
}

TEST(Permissions, RootKeepsSetIdBits) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root keeps set-id bits through a write";
    }
    for (const mode_t bits : {mode_t{04755}, mode_t{02755}, mode_t{06750}}) {
        TempDir dir;
        write_file(dir / "a", plain);
        write_file(dir / "out", bytes("old"));
        ASSERT_EQ(::chmod((dir / "out").c_str(), bits), 0);
        ASSERT_EQ(run({"-c", "a", "out"}, dir.path()).status, 1);
        EXPECT_EQ(mode_of(dir / "out") & 07777, bits);
    }
}

// A plain write drops file capabilities, even root's: so does a replaced
// OUTFILE, which would otherwise give them to other bytes.
TEST(Permissions, CapabilityNotCarried) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "setting a file capability needs root";
    }
    TempDir dir;
    write_file(dir / "a", plain);
    write_file(dir / "t", bytes("a program"));
    ASSERT_EQ(::chmod((dir / "t").c_str(), 0755), 0);
    // Revision 2 with the effective flag, permitting CAP_NET_RAW (13).
    const Bytes capability = bytes({1, 0, 0, 2, 0, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    if (::setxattr((dir / "t").c_str(), "security.capability", capability.data(), capability.size(), 0) !=
        0) {
        GTEST_SKIP() << "no file capabilities here: " << std::strerror(errno);
    }
    const Outcome r = run({"-c", "a", "t"}, dir.path());
    ASSERT_EQ(r.status, 1) << r.text();
    EXPECT_EQ(read_file(dir / "t"), compressed(plain));
    EXPECT_EQ(attribute(dir / "t", "security.capability"), std::nullopt);
    EXPECT_EQ(mode_of(dir / "t") & 07777, 0755u);
}

// The access list that cannot be set on the new file fails the run: the old
// file stays, with its list.
TEST(Permissions, FailedAccessListCopyFailsTheRun) {
    if (!have_interposer()) {
        GTEST_SKIP() << "the interposer is built and loaded only without sanitizers";
    }
    for (const bool no_tmpfile : {false, true}) {
        SCOPED_TRACE(no_tmpfile ? "without O_TMPFILE" : "");
        TempDir dir;
        write_file(dir / "a", plain);
        write_file(dir / "out", bytes("old"));
        const Bytes acl = access_list();
        if (::setxattr((dir / "out").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
            GTEST_SKIP() << "no access lists here: " << std::strerror(errno);
        }
        const auto before = entries(dir.path());
        Launch l({"-c", "a", "out"}, dir.path());
        l.env = fault_env("fsetxattr", 1, "fail");
        if (no_tmpfile) {
            l.env.emplace_back("KORVEX_FAULT_NO_TMPFILE", "1");
        }
        const Outcome r = launch(l);
        EXPECT_EQ(r.text(), error_message("write", "out", EIO));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(text_of(dir / "out"), "old");
        EXPECT_EQ(attribute(dir / "out", "system.posix_acl_access"), acl);
        EXPECT_EQ(entries(dir.path()), before);
    }
}

// The rule against planted links leaves the user's own link alone, even in
// a sticky folder of another owner that everyone may write.
TEST(SymbolicLinks, OwnLinkInAnotherUsersStickyFolderFollowed) {
    if (const std::string why = other_user_unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const SharedFolder shared;
    write_file(shared.top / "a", plain);
    own(shared.top / "a", 0, 0644);
    fs::create_directory(shared.top / "mine");
    own(shared.top / "mine", other_user, 0755);
    write_file(shared.top / "mine" / "f", bytes("old"));
    own(shared.top / "mine" / "f", other_user, 0644);
    fs::create_symlink("../mine/f", shared.dir / "link");
    ASSERT_EQ(::lchown((shared.dir / "link").c_str(), other_user, other_user), 0);
    Launch l({"-c", "../a", "link"}, shared.dir);
    l.before_exec = as_user(other_user);
    const Outcome r = launch(l);
    EXPECT_EQ(r.status, 1) << r.text();
    EXPECT_EQ(read_file(shared.top / "mine" / "f"), compressed(plain));
    EXPECT_TRUE(fs::is_symlink(shared.dir / "link"));
}

}  // namespace
}  // namespace korvex::test
