// talvenor-publish: makes signing keys, publishes releases into a static
// release server directory and checks such a directory, and publishes
// updates of the launcher itself.
//
// Exit statuses: 0 success, 1 the work failed (or verify found problems),
// 2 the command line was wrong.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"
#include "base/http.h"
#include "cli/cli.h"
#include "publish/progress_bar.h"
#include "publish_lib/builder.h"
#include "publish_lib/check.h"
#include "publish_lib/keys.h"
#include "publish_lib/launcher.h"

namespace talvenor::publish {
namespace {

// Turns a command line into one call of the publishing library and reports the outcome. The table
// in run ties each command's name to its help text, its accepted options and its handler, and
// cli::dispatch gets that table. A handler checks what the table can't express, loads the key,
// calls the library and returns the exit status. Results go to stdout, while errors and warnings
// go to stderr, so the output can be captured by a script. Handlers share no state.
constexpr std::string_view MAIN_HELP = R"(Usage: talvenor-publish <command> [options]

Publishes releases of the game for the Talvenor launcher into a directory that
any static HTTP server with byte ranges can serve (see docs/hosting.md).

Commands:
  keygen      make a new signing key pair
  public-key  print the public key of a secret key file
  release     publish a game directory as a release
  verify      check a server directory against its catalogues
  launcher    publish an update of the launcher itself

Run "talvenor-publish <command> --help" for the options of a command.
)";

constexpr std::string_view KEYGEN_HELP = R"(Usage: talvenor-publish keygen --key FILE

Writes a new Ed25519 secret key to FILE, readable by its owner only (mode
0600); an existing FILE is never overwritten. Prints the public key as 64
hexadecimal characters: the launcher's TALVENOR_SERVER_KEY build setting.
Keep FILE secret and backed up: without it no launcher built with this public
key will ever accept another release.
)";

constexpr std::string_view PUBLIC_KEY_HELP = R"(Usage: talvenor-publish public-key --key FILE

Prints the public key of the secret key in FILE as 64 hexadecimal characters.
)";

// The option list is kept by hand beside the table in run, so a new or renamed option has to
// change in both. In these raw strings a closing parenthesis directly followed by a double quote
// would end the text.
constexpr std::string_view RELEASE_HELP = R"(Usage: talvenor-publish release --key FILE --game DIR --server DIR
         --version VERSION --channel CHANNEL --title TEXT
         (--notes TEXT | --notes-file FILE) [options]

Publishes every regular file below DIR as one release: objects are added under
SERVER/objects/ (objects already there are reused, never rewritten), then the
signed catalogue SERVER/CHANNEL-PLATFORM.signed is replaced. Symbolic links
and special files in the game directory are refused.

Options:
  --key FILE         secret key file made by keygen
  --game DIR         the game directory; must hold the game executable
  --server DIR       the release server directory (created when missing)
  --version VERSION  three or four dot-separated numbers, like 1.4.0
  --channel CHANNEL  stable or beta
  --platform NAME    linux (the default), windows or mac
  --title TEXT       the headline shown to players
  --notes TEXT       the release notes shown to players
  --notes-file FILE  read the release notes from FILE instead
  --exclude PATTERN  leave out files and directories that match PATTERN, a
                     shell glob matched against the path below DIR and
                     against the name alone ("*" stays within one piece);
                     repeatable: --exclude .DS_Store --exclude 'logs'
                     Files whose path has a piece starting with a dot are
                     published, with a warning
  --force            replace the catalogue even with an older version, with
                     other files under the same version, or when it was
                     signed with another key; for repairs only. Installed
                     launchers refuse another key, and an older version
                     once they have installed a newer one. Other files
                     under a version a launcher has are installed when the
                     player asks for a repair, as VERSION-repair-TAG; the
                     old content is kept for rollback and the version kept
                     until then is deleted. A new title or new notes over
                     the same files need no --force: launchers that have
                     the version only take the new texts.
  --quiet            no progress bar
)";

// That exactly one of the two key options is given is enforced in verify, since the table marks
// both as optional.
constexpr std::string_view VERIFY_HELP = R"(Usage: talvenor-publish verify --server DIR (--public-key HEX | --key FILE)

Checks every catalogue in DIR: its signature, its contents as the launcher
validates them, and for every file each object present with the right size
and hash and each block inside it with the right hash. Objects that no
catalogue names are counted; they can be deleted once no player is still
installing the release that named them.

Options:
  --server DIR       the release server directory
  --public-key HEX   the public key, 64 hexadecimal characters
  --key FILE         or take the public key from a secret key file
  --quiet            no progress bar
)";

constexpr std::string_view LAUNCHER_HELP = R"(Usage: talvenor-publish launcher --key FILE --server DIR --version VERSION
         --executable PATH [--force]

Publishes a launcher executable as the launcher update that installed
launchers download: writes download/talvenor-launcher-linux.zip beside DIR
(the executable as the single entry "talvenor-launcher"), then replaces
download/launcher.signed beside it (the signed manifest offering VERSION and
naming the archive's SHA-256).

DIR is the release server directory, the same as for "release --server",
served as the base address /updates; launchers fetch their own update from
/download/ on the same host, the directory download/ beside it. With
releases in /srv/talvenor/updates the files go to /srv/talvenor/download/.

Options:
  --key FILE         secret key file made by keygen
  --server DIR       the release server directory; must hold a release
  --version VERSION  the version the executable carries, like 0.2.0; only
                     launchers older than VERSION update to it
  --executable PATH  the launcher executable, at most 64 MiB, such as
                     build-release/src/main/talvenor-launcher
  --force            replace the manifest even with an older version, with
                     another archive under the same version, or when it was
                     signed with another key (for repairs only)
)";

using cli::Options;

// Returns the exit status along with printing, so a handler can report and leave in one return
// statement.
int print_error(const Error& error) { return cli::print_error("talvenor-publish", error); }

// Prints just the public key and a newline; the secret key goes to the file and is not shown.
int keygen(const Options& options) {
    auto public_key = create_key_file(options.required("key"));
    if (!public_key) return print_error(public_key.error());
    std::printf("%s\n", public_key->c_str());
    return 0;
}

int public_key(const Options& options) {
    auto key = SecretKey::load(options.required("key"));
    if (!key) return print_error(key.error());
    std::printf("%s\n", public_key_hex(key->public_key()).c_str());
    return 0;
}

// Publishes one release in three stages: the options are gathered and checked, then the notes and
// the key are read, and last the library writes to the server directory. A wrong command line or
// an unreadable key therefore stops the run before anything is published.
int release(const Options& options) {
    ReleaseInfo info;
    info.version = options.required("version");
    info.channel = options.required("channel");
    info.title = options.required("title");
    // Without the option the default that ReleaseInfo carries stays in place.
    if (const std::string* platform = options.value("platform")) info.platform = *platform;
    const std::string* notes = options.value("notes");
    const std::string* notes_file = options.value("notes-file");
    // After these two checks exactly one pointer is set, which is why the else branch below can
    // dereference notes_file without a test. Empty notes given as --notes still count as given.
    if (notes && notes_file) return options.usage("give --notes or --notes-file, not both");
    if (!notes && !notes_file) return options.usage("missing --notes or --notes-file");
    if (notes) {
        info.notes = *notes;
    } else {
        auto text = read_file(*notes_file);
        if (!text) return print_error(Error("cannot read notes file", text.error()));
        info.notes = std::move(*text);
    }

    auto key = SecretKey::load(options.required("key"));
    if (!key) return print_error(key.error());
    PublishOptions publish_options;
    // Without --force the stricter Replace::newer rule applies; the flag lifts it for repairs.
    publish_options.replace = options.has("force") ? Replace::any : Replace::newer;
    publish_options.excludes = options.values("exclude");
    // Declared outside the block so that the result outlives the progress bar, and optional
    // because there is no result yet. Reading it takes two steps: the first star yields the
    // Result, the arrow or second star the Published inside.
    std::optional<Result<Published>> published;
    {
        ProgressBar bar(!options.has("quiet")); // cleared before anything else is printed
        // The callback holds a reference to bar and stays in publish_options after the block has
        // ended, so it must not be called from then on.
        publish_options.progress = [&bar](const Progress& progress) {
            bar.show(progress.done, progress.total, progress.path);
        };
        published = publish_release(options.required("game"), options.required("server"), info, *key, publish_options);
    }
    // The star matters: testing published itself would only tell that the optional is filled,
    // which is true even after a failure.
    if (!*published) return print_error(published->error());
    auto plural = [](std::uint64_t count) { return count == 1 ? "" : "s"; };
    // For one file in one object that was already stored, the counts read "1 file", "1 object" and
    // "0 new objects". The object count is cast because std::uint64_t is not unsigned long long on
    // every platform, and %llu needs exactly that type.
    std::printf("%s %s: %zu file%s, %s in %llu object%s; %zu new object%s (%s)%s\n",
                (*published)->catalogue.filename().c_str(), info.version.c_str(), (*published)->release.files.size(),
                plural((*published)->release.files.size()), human_size((*published)->bytes).c_str(),
                static_cast<unsigned long long>((*published)->objects), plural((*published)->objects),
                (*published)->written.size(), plural((*published)->written.size()),
                human_size((*published)->written_bytes).c_str(),
                (*published)->catalogue_written ? "" : "; the catalogue was already in place");
    // Dot-files are a warning, not a failure: they are already published at this point and the
    // status stays 0.
    if (const auto& dots = (*published)->dot_files; !dots.empty()) {
        std::string list;
        for (std::size_t i = 0; i < dots.size() && i < 5; ++i) list += (i ? ", " : "") + dots[i];
        // At most five names are listed. With seven dot-files the text is the first five, then ",
        // and 2 more".
        if (dots.size() > 5) list += ", and " + std::to_string(dots.size() - 5) + " more";
        std::fprintf(stderr,
                     "talvenor-publish: warning: published %zu dot-file%s: %s (leave them out with --exclude)\n",
                     dots.size(), plural(dots.size()), list.c_str());
    }
    return 0;
}

// Checks a server directory against one public key, given directly or derived from a secret key
// file. Two kinds of failure are kept apart: an Error means the check itself could not be
// completed, while problems are what a completed check found.
int verify(const Options& options) {
    const std::string* hex = options.value("public-key");
    const std::string* key_path = options.value("key");
    if (hex && key_path) return options.usage("give --public-key or --key, not both");
    if (!hex && !key_path) return options.usage("missing --public-key or --key");
    PublicKey key{};
    if (hex) {
        auto parsed = parse_public_key(*hex);
        if (!parsed) return print_error(parsed.error());
        key = *parsed;
    } else {
        auto secret = SecretKey::load(*key_path);
        if (!secret) return print_error(secret.error());
        key = secret->public_key();
    }
    std::optional<Result<CheckReport>> checked;
    {
        ProgressBar bar(!options.has("quiet"));
        // This callback reports two numbers and no path, unlike the one in release.
        checked = check_server(options.required("server"), key,
                               [&bar](std::uint64_t done, std::uint64_t total) { bar.show(done, total); });
    }
    if (!*checked) return print_error(checked->error());
    // The first star opens the optional, the second the Result. The pointer refers into checked,
    // which lives until the function returns.
    const CheckReport* report = &**checked;
    // Problems are printed one per line on stderr, ahead of the summary, which appears on stdout
    // even when the check did not pass.
    for (const auto& problem : report->problems) std::fprintf(stderr, "talvenor-publish: %s\n", problem.c_str());
    std::printf("%zu catalogues, %zu files, %zu objects (%s) checked: %s; %zu unreferenced objects\n",
                report->catalogues, report->files, report->objects, human_size(report->bytes).c_str(),
                report->passed() ? "all good" : (std::to_string(report->problems.size()) + " problems").c_str(),
                report->unreferenced.size());
    // Unreferenced objects are only counted in the summary line; the status follows passed()
    // alone.
    return report->passed() ? 0 : cli::FAILED;
}

// Publishes one launcher executable. The key is loaded first, so a bad key file ends the command
// before publish_launcher is called. Finding the same launcher already in place is a success with
// its own note, not an error.
int launcher(const Options& options) {
    LauncherRelease release;
    release.version = options.required("version");
    release.executable = options.required("executable");
    auto key = SecretKey::load(options.required("key"));
    if (!key) return print_error(key.error());
    auto published = publish_launcher(release, options.required("server"), *key,
                                      options.has("force") ? Replace::any : Replace::newer);
    if (!published) return print_error(published.error());
    std::printf("%s %s: %s %s, executable %s%s\n", published->manifest.filename().c_str(), release.version.c_str(),
                published->archive.filename().c_str(), human_size(published->archive_bytes).c_str(),
                human_size(published->executable_bytes).c_str(),
                published->written ? "" : "; this launcher was already in place");
    return 0;
}

int run(int argc, char** argv) {
    using enum cli::Kind;
    // Each row holds a name, a help text, the options with their kinds, and a handler. An option
    // that a handler reads with required() is marked required here, and the two must stay in step.
    // Rules between options, such as --notes against --notes-file, have no place in the table and
    // are checked in the handlers.
    const cli::Command commands[] = {
        {"keygen", KEYGEN_HELP, {{"key", required}}, keygen},
        {"public-key", PUBLIC_KEY_HELP, {{"key", required}}, public_key},
        {"release",
         RELEASE_HELP,
         {{"key", required},
          {"game", required},
          {"server", required},
          {"version", required},
          {"channel", required},
          {"title", required},
          {"platform", optional},
          {"notes", optional},
          {"notes-file", optional},
          {"exclude", repeated},
          {"force", flag},
          {"quiet", flag}},
         release},
        {"verify",
         VERIFY_HELP,
         {{"server", required}, {"public-key", optional}, {"key", optional}, {"quiet", flag}},
         verify},
        {"launcher",
         LAUNCHER_HELP,
         {{"key", required}, {"server", required}, {"version", required}, {"executable", required}, {"force", flag}},
         launcher},
    };
    // The handler's status comes back through dispatch and becomes the exit status of the process.
    return cli::dispatch("talvenor-publish", MAIN_HELP, commands, argc, argv);
}

} // namespace
} // namespace talvenor::publish

int main(int argc, char** argv) {
    // libcurl and OpenSSL are set up while the process is still alone.
    talvenor::http_init();
    return talvenor::publish::run(argc, argv);
}
