/*
 * Runs the publisher as a command through run_publisher and checks its exit status, standard
 * output and standard error. Status 2 stands for a wrong command line, 1 for a command that was
 * understood but failed, and 0 for success. The tests go from argument parsing through a full
 * keygen, release and verify sequence to the choice of files in a release. In the longer tests
 * later runs depend on the key, game and server directories left by earlier ones, so their order
 * matters.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "publish/game.h"
#include "publish/program.h"
#include "support/fixtures.h"

namespace talvenor::test {
namespace {

namespace fs = std::filesystem;

// A usage error must leave standard output empty, so a script reading the output never takes a
// message for a result.
TEST(Cli, UsageErrorsExitWithTwo) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* err;
    };
    // Both spellings, "--key value" and "--key=value", are covered. "--key=" already has its
    // value, an empty one, so the parser goes on to "--out" and rejects that. In the last case the
    // unknown "--out" stands before the "--key" without a value, so it is the one reported.
    const Case cases[] = {
        {"no command", {}, "Usage: talvenor-publish <command>"},
        {"unknown command", {"publish"}, "unknown command \"publish\""},
        {"unknown option", {"keygen", "--out", "k"}, "unknown option --out"},
        {"missing value", {"keygen", "--key"}, "--key needs a value"},
        {"missing option", {"release", "--key", "k"}, "missing --game"},
        {"both notes",
         {"release", "--key=k", "--game=g", "--server=s", "--version=1.0.0", "--channel=beta", "--title=t", "--notes=n",
          "--notes-file=f"},
         "not both"},
        {"flag with a value", {"release", "--quiet=yes"}, "--quiet takes no value"},
        {"flag with an empty value", {"release", "--quiet="}, "--quiet takes no value"},
        {"given twice", {"keygen", "--key=a", "--key", "b"}, "--key given twice"},
        {"empty value does not take the next argument", {"keygen", "--key=", "--out"}, "unknown option --out"},
        {"short option is an argument", {"keygen", "-k", "x"}, "unexpected argument \"-k\""},
        {"first problem in order", {"keygen", "--out", "k", "--key"}, "unknown option --out"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        Outcome result = run_publisher(dir, c.args);
        EXPECT_EQ(result.status, 2) << c.name;
        EXPECT_NE(result.err.find(c.err), std::string::npos) << c.name << ": " << result.err;
        EXPECT_TRUE(result.out.empty()) << c.name;
    }
}

TEST(Cli, HelpGoesToStandardOutput) {
    TempDir dir;
    // The first element spells out its type because the loop deduces the list's element type from
    // it. "release --help" lacks the required options and still succeeds, so help is handled
    // before they are checked.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"--help"}, {"release", "--help"}, {"verify", "-h"}}) {
        Outcome result = run_publisher(dir, args);
        EXPECT_EQ(result.status, 0) << args[0];
        EXPECT_NE(result.out.find("Usage: talvenor-publish"), std::string::npos) << args[0];
    }
}

TEST(Cli, KeygenReleaseVerify) {
    TempDir dir, game, server;
    write_game(game.path(), 2);
    fs::path key = dir / "release.key";

    Outcome keygen = run_publisher(dir, {"keygen", "--key", key.string()});
    ASSERT_EQ(keygen.status, 0) << keygen.err;
    ASSERT_EQ(keygen.out.size(), 65u) << keygen.out; // 64 hexadecimal digits and a line end
    // Drops the line end, leaving the form that --public-key takes below.
    std::string public_key = keygen.out.substr(0, 64);
    // Takes 64 characters from the second line of the key file and requires that keygen did not
    // print them. Were there no line end in the file, find would give npos, adding 1 would wrap to
    // 0, and the comparison would use the start of the file.
    EXPECT_EQ(keygen.out.find(read_file(key).substr(read_file(key).find('\n') + 1, 64)), std::string::npos);
    struct stat info {};
    ASSERT_EQ(::stat(key.c_str(), &info), 0);
    // The mask removes the file type bits from st_mode. Only the owner may read or write the key.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A second keygen on the same path must fail and not overwrite the key, since releases signed
    // with the old one could then no longer be continued.
    Outcome again = run_publisher(dir, {"keygen", "--key", key.string()});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;

    Outcome shown = run_publisher(dir, {"public-key", "--key", key.string()});
    // Equal output also shows that the refused keygen left the key file as it was.
    EXPECT_EQ(shown.out, keygen.out);

    write_file(dir / "notes.md", "Новые подземелья");
    Outcome release = run_publisher(dir, {"release", "--key", key.string(), "--game", game.path().string(), "--server",
                                          server.path().string(), "--version", "1.0.0", "--channel", "beta", "--title",
                                          "Зима", "--notes-file", (dir / "notes.md").string()});
    ASSERT_EQ(release.status, 0) << release.err;
    // The executable and the two extra files make 3.
    EXPECT_NE(release.out.find("beta-linux.signed 1.0.0: 3 files"), std::string::npos) << release.out;
    // With no dot-files in the game there is nothing to warn about, so standard error stays empty.
    EXPECT_TRUE(release.err.empty()) << release.err;

    Outcome verify = run_publisher(dir, {"verify", "--server", server.path().string(), "--public-key", public_key});
    EXPECT_EQ(verify.status, 0) << verify.err;
    EXPECT_NE(verify.out.find("all good"), std::string::npos) << verify.out;

    // Without its executable the directory is no longer a game. The server keeps release 1.0.0,
    // which the last step still reads.
    fs::remove(game / "talvenor.x86_64");
    Outcome refused = run_publisher(dir, {"release", "--key", key.string(), "--game", game.path().string(), "--server",
                                          server.path().string(), "--version", "1.0.1", "--channel", "beta", "--title",
                                          "t", "--notes", "n"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("has no game executable talvenor.x86_64"), std::string::npos) << refused.err;

    // 64 digits have the right form for a public key, so the command gets past its arguments and
    // fails at the signature, with status 1 and not 2.
    Outcome other_key =
        run_publisher(dir, {"verify", "--server", server.path().string(), "--public-key", std::string(64, '1')});
    EXPECT_EQ(other_key.status, 1);
    EXPECT_NE(other_key.err.find("signature does not verify"), std::string::npos) << other_key.err;
}

TEST(Cli, ReleaseLeavesOutExcludedFilesMarksExecutablesAndWarnsOfDotFiles) {
    TempDir dir, game, server;
    // No extra files: only the executable and the paths written below can appear in the release.
    write_game(game.path(), 0);
    for (const char* path : {"bin/helper.sh", "readme.txt", ".DS_Store", "logs/today.log", "data/.config/settings",
                             "data/cache.tmp", "cache.tmp"})
        write_file(game / path, path);
    // The modes are set explicitly because the catalogue's executable flag is expected to follow
    // them, whatever mode write_file gives.
    fs::permissions(game / "talvenor.x86_64", fs::perms(0755));
    fs::permissions(game / "bin/helper.sh", fs::perms(0755));
    fs::permissions(game / "readme.txt", fs::perms(0644));
    fs::path key = dir / "release.key";
    ASSERT_EQ(run_publisher(dir, {"keygen", "--key", key.string()}).status, 0);
    std::vector<std::string> release = {"release",
                                        "--key",
                                        key.string(),
                                        "--game",
                                        game.path().string(),
                                        "--server",
                                        server.path().string(),
                                        "--version",
                                        "1.0.0",
                                        "--channel",
                                        "stable",
                                        "--title",
                                        "t",
                                        "--notes",
                                        "n"};
    // Works on a copy of the common arguments, so options added for one run do not carry over to
    // the next.
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = release;
        args.insert(args.end(), extra.begin(), extra.end());
        return run_publisher(dir, args);
    };

    Outcome published = with({"--exclude", ".DS_Store", "--exclude", "logs", "--exclude", "data/*.tmp", "--quiet"});
    ASSERT_EQ(published.status, 0) << published.err;
    // The warning appears despite --quiet. A path counts as a dot-file when one of its folders
    // starts with a dot, as .config does here; the excluded .DS_Store is not counted.
    EXPECT_NE(
        published.err.find("warning: published 1 dot-file: data/.config/settings (leave them out with --exclude)"),
        std::string::npos)
        << published.err;
    // The catalogue text follows a signature of 64 bytes, which is skipped before parsing.
    std::string document = read_file(server / "stable-linux.signed");
    auto catalogue = Release::read(std::string_view(document).substr(64));
    ASSERT_TRUE(catalogue) << catalogue.error().text();
    std::vector<std::pair<std::string, bool>> files;
    for (const auto& file : catalogue->files) files.emplace_back(file.path, file.executable);
    // Comparing vectors checks the order too: files are listed by path, not in the order they were
    // written.
    EXPECT_EQ(files, (std::vector<std::pair<std::string, bool>>{{"bin/helper.sh", true},
                                                                {"cache.tmp", false},
                                                                {"data/.config/settings", false},
                                                                {"readme.txt", false},
                                                                {"talvenor.x86_64", true}}));

    // This pattern matches the executable itself. The command must refuse and not publish a
    // release that cannot be started, and its message differs from the one for a missing
    // executable.
    Outcome without_game = with({"--exclude", "*.x86_64"});
    EXPECT_EQ(without_game.status, 1);
    EXPECT_NE(without_game.err.find("the game executable talvenor.x86_64 is excluded"), std::string::npos)
        << without_game.err;
}

} // namespace
} // namespace talvenor::test
