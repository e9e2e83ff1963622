#pragma once
// The command line of the publisher's programs: "program <command> [options]",
// options as "--name value", "--name=value" or a bare flag, a command's own
// help with --help, and the exit statuses every one of them shares. CLI11
// reads the options; this layer keeps the programs' own texts.
//
// Exit statuses: 0 success, 1 the work failed, 2 the command line was wrong.

#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace talvenor::cli {

inline constexpr int FAILED = 1;
inline constexpr int USAGE = 2;

enum class Kind {
    required, // takes a value and must be given
    optional, // takes a value
    flag,     // takes no value
    repeated, // takes a value, and may be given any number of times
};

struct Option {
    std::string_view name; // without the leading "--"
    Kind kind;
};

// What one command was given: options, and the arguments that are not options
// in the order given.
class Options {
public:
    bool has(std::string_view flag) const { return flags_.contains(flag); }
    const std::string* value(std::string_view name) const {
        auto it = values_.find(name);
        return it == values_.end() ? nullptr : &it->second;
    }
    // The value of an option the command declares required; reading the
    // command line has made sure that it is there.
    const std::string& required(std::string_view name) const;
    const std::vector<std::string>& positionals() const { return positionals_; }
    // Every value of a repeated option, in the order given.
    const std::vector<std::string>& values(std::string_view name) const;

    // Prints a usage error of this command with the hint to its help; the
    // value is the exit status.
    int usage(std::string_view message) const;

private:
    friend class Reader;
    std::string_view program_;
    std::string_view command_;
    std::map<std::string, std::string, std::less<>> values_;
    std::set<std::string, std::less<>> flags_;
    std::map<std::string, std::vector<std::string>, std::less<>> repeated_;
    std::vector<std::string> positionals_;
};

struct Command {
    std::string_view name;
    std::string_view help;
    // A missing required option is reported in this order.
    std::vector<Option> options;
    int (*run)(const Options&);
    // Arguments that are not options, at most; one that starts with "-"
    // comes after the others.
    std::size_t positionals = 0;
};

// Prints "program: error" on standard error; the value is the exit status.
int print_error(std::string_view program, const Error& error);

// Runs the command that argv names, or prints the help that was asked for.
int dispatch(std::string_view program, std::string_view main_help, std::span<const Command> commands, int argc,
             char** argv);

} // namespace talvenor::cli
