#pragma once
// The command line of the publisher's programs: "program <command> [options]",
// options as "--name value", "--name=value" or a bare flag, a command's own
// help with --help, and the exit statuses every one of them shares.
//
// Exit statuses: 0 success, 1 the work failed, 2 the command line was wrong.

#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/error.h"

namespace talvenor::cli {

inline constexpr int FAILED = 1;
inline constexpr int USAGE = 2;

struct UsageError {
    std::string message;
};

// Options of one command, and at most `positionals` arguments that are not
// options, in the order given.
class Options {
public:
    static std::variant<Options, UsageError> parse(const std::vector<std::string_view>& args,
                                                   const std::set<std::string_view>& valued,
                                                   const std::set<std::string_view>& flags,
                                                   std::size_t positionals = 0) {
        Options options;
        for (std::size_t i = 0; i < args.size(); ++i) {
            std::string_view arg = args[i];
            if (!arg.starts_with("--")) {
                if (options.positionals_.size() == positionals)
                    return UsageError{"unexpected argument \"" + std::string(arg) + "\""};
                options.positionals_.emplace_back(arg);
                continue;
            }
            std::string_view name = arg.substr(2);
            std::optional<std::string_view> value;
            if (auto equals = name.find('='); equals != std::string_view::npos) {
                value = name.substr(equals + 1);
                name = name.substr(0, equals);
            }
            if (flags.contains(name)) {
                if (value) return UsageError{"--" + std::string(name) + " takes no value"};
                options.flags_.insert(std::string(name));
            } else if (valued.contains(name)) {
                if (!value) {
                    if (i + 1 == args.size()) return UsageError{"--" + std::string(name) + " needs a value"};
                    value = args[++i];
                }
                if (options.values_.contains(std::string(name)))
                    return UsageError{"--" + std::string(name) + " given twice"};
                options.values_[std::string(name)] = std::string(*value);
            } else {
                return UsageError{"unknown option --" + std::string(name)};
            }
        }
        return options;
    }

    bool has(std::string_view name) const { return flags_.contains(std::string(name)); }
    const std::string* value(std::string_view name) const {
        auto it = values_.find(std::string(name));
        return it == values_.end() ? nullptr : &it->second;
    }
    const std::vector<std::string>& positionals() const { return positionals_; }

private:
    std::map<std::string, std::string> values_;
    std::set<std::string> flags_;
    std::vector<std::string> positionals_;
};

// A command's outcome: an exit status, or a usage error to print with status 2.
using Outcome = std::variant<int, UsageError>;

inline std::variant<std::string, UsageError> required(const Options& options, std::string_view name) {
    if (const std::string* value = options.value(name)) return *value;
    return UsageError{"missing --" + std::string(name)};
}

// Prints "program: error" on standard error; the value is the exit status.
inline int print_error(std::string_view program, const Error& error) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(program.size()), program.data(), error.text().c_str());
    return FAILED;
}

struct Command {
    std::string_view name;
    std::string_view help;
    std::set<std::string_view> valued;
    std::set<std::string_view> flags;
    Outcome (*run)(const Options&);
    std::size_t positionals = 0;
};

// Runs the command that argv names, or prints the help that was asked for.
inline int dispatch(std::string_view program, std::string_view main_help, std::span<const Command> commands,
                    int argc, char** argv) {
    std::string name(program);
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::fputs(main_help.data(), stderr);
        return USAGE;
    }
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        std::fputs(main_help.data(), stdout);
        return 0;
    }
    for (const auto& command : commands) {
        if (args[0] != command.name) continue;
        args.erase(args.begin());
        for (auto arg : args)
            if (arg == "--help" || arg == "-h") {
                std::fputs(command.help.data(), stdout);
                return 0;
            }
        auto parsed = Options::parse(args, command.valued, command.flags, command.positionals);
        Outcome outcome = std::holds_alternative<UsageError>(parsed)
                              ? Outcome(std::get<UsageError>(parsed))
                              : command.run(std::get<Options>(parsed));
        if (auto* usage = std::get_if<UsageError>(&outcome)) {
            std::fprintf(stderr, "%s %s: %s\nRun \"%s %s --help\" for its options.\n", name.c_str(),
                         command.name.data(), usage->message.c_str(), name.c_str(), command.name.data());
            return USAGE;
        }
        return std::get<int>(outcome);
    }
    std::fprintf(stderr, "%s: unknown command \"%s\"\nRun \"%s --help\" for the commands.\n", name.c_str(),
                 std::string(args[0]).c_str(), name.c_str());
    return USAGE;
}

} // namespace talvenor::cli

// Declares `var` as the value of the required option `name`, or returns the
// usage error from the enclosing command.
#define REQUIRE(var, options, name)                                              \
    std::string var;                                                             \
    {                                                                            \
        auto found_ = ::talvenor::cli::required(options, name);                  \
        if (auto* usage_ = std::get_if<::talvenor::cli::UsageError>(&found_))    \
            return *usage_;                                                      \
        var = std::get<std::string>(std::move(found_));                          \
    }
