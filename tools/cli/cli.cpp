#include "cli/cli.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cassert>
#include <cstdio>

namespace talvenor::cli {
namespace {

// Thrown by the checks below from inside CLI11's reading, at the argument
// that fails them, so that the first problem in the order given is the one
// told. Never leaves this file.
struct Refused {
    std::string message;
};

bool is_help(std::string_view arg) { return arg == "--help" || arg == "-h"; }

// "--name" of "--name=value".
std::string option_of(std::string_view arg) { return std::string(arg.substr(0, arg.find('='))); }

void write(std::string_view text, std::FILE* to) { std::fwrite(text.data(), 1, text.size(), to); }

int print_usage(std::string_view program, std::string_view command, std::string_view message) {
    std::string head = std::string(program) + " " + std::string(command);
    write(head + ": " + std::string(message) + "\nRun \"" + head + " --help\" for its options.\n", stderr);
    return USAGE;
}

} // namespace

const std::string& Options::required(std::string_view name) const {
    const std::string* found = value(name);
    assert(found && "a required option is declared so in its command");
    return *found;
}

const std::vector<std::string>& Options::values(std::string_view name) const {
    static const std::vector<std::string> none;
    auto it = repeated_.find(name);
    return it == repeated_.end() ? none : it->second;
}

int Options::usage(std::string_view message) const { return print_usage(program_, command_, message); }

int print_error(std::string_view program, const Error& error) {
    write(std::string(program) + ": " + error.text() + "\n", stderr);
    return FAILED;
}

class Reader {
public:
    // The options of `command` in `args`, or the usage error to tell.
    static Result<Options> read(std::string_view program, const Command& command, std::vector<std::string> args) {
        for (;;) {
            try {
                return read_once(program, command, args);
            } catch (const EmptyValue& empty) {
                // CLI11 reads "--name=" as "--name" followed by the next
                // argument; here it is an empty value, so it is read again
                // as "--name" "".
                args[empty.at].pop_back();
                args.insert(args.begin() + static_cast<std::ptrdiff_t>(empty.at) + 1, "");
            }
        }
    }

private:
    // Thrown while reading at an argument "--name=" that CLI11 gave the
    // following argument as its value, or none at the end.
    struct EmptyValue {
        std::size_t at;
    };

    static Result<Options> read_once(std::string_view program, const Command& command,
                                     const std::vector<std::string>& args) {
        Options options;
        options.program_ = program;
        options.command_ = command.name;
        // CLI11 takes the arguments reversed and consumes them from the back,
        // so the one it has just read is args[done() - 1].
        std::vector<std::string> left(args.rbegin(), args.rend());
        auto done = [&] { return args.size() - left.size(); };

        CLI::App app;
        app.set_help_flag(); // help was answered before reading
        app.allow_extras();  // told below, in the order given
        for (const Option& option : command.options) {
            std::string name(option.name);
            std::string dashed = "--" + name;
            if (option.kind == Kind::flag) {
                // CLI11 would take "--flag=value" as setting the flag to value.
                auto flag = [&, name, dashed](const CLI::results_t&) {
                    if (args[done() - 1] != dashed) throw Refused{dashed + " takes no value"};
                    options.flags_.insert(name);
                    return true;
                };
                app.add_option(dashed, CLI::callback_t(flag))->expected(0)->trigger_on_parse();
                continue;
            }
            auto valued = [&, name, dashed, option](const CLI::results_t& results) {
                bool separate = results[0] == args[done() - 1];
                if (separate && done() >= 2 && args[done() - 2] == dashed + "=") throw EmptyValue{done() - 2};
                if (option.kind == Kind::repeated) {
                    options.repeated_[name].push_back(results[0]);
                    return true;
                }
                if (!options.values_.emplace(name, results[0]).second) throw Refused{dashed + " given twice"};
                return true;
            };
            app.add_option(dashed, CLI::callback_t(valued))
                ->expected(1)
                ->trigger_on_parse()
                ->required(option.kind == Kind::required);
        }
        for (std::size_t i = 0; i < command.positionals; ++i) {
            auto positional = [&](const CLI::results_t& results) {
                options.positionals_.push_back(results[0]);
                return true;
            };
            app.add_option("argument" + std::to_string(i + 1), CLI::callback_t(positional))
                ->expected(1)
                ->trigger_on_parse();
        }

        std::string refused;
        try {
            app.parse(left);
        } catch (const Refused& error) {
            refused = error.message;
        } catch (const CLI::ArgumentMismatch&) {
            // Only an option that ends the command line without its value.
            if (args.back().ends_with('=')) throw EmptyValue{args.size() - 1};
            refused = args.back() + " needs a value";
        } catch (const CLI::RequiredError&) {
            auto missing = std::ranges::find_if(command.options, [&](const Option& option) {
                return option.kind == Kind::required && !options.value(option.name);
            });
            assert(missing != command.options.end());
            refused = "missing --" + std::string(missing->name);
        } catch (const CLI::ParseError& error) {
            refused = error.what();
        }
        // What CLI11 set aside came before anything it refused.
        for (const std::string& extra : app.remaining()) {
            if (extra.starts_with("--")) return Error("unknown option " + option_of(extra));
            // CLI11 sets "-x" aside as a short option, which these programs
            // do not have: it is an argument like any other.
            if (options.positionals_.size() == command.positionals)
                return Error("unexpected argument \"" + extra + "\"");
            options.positionals_.push_back(extra);
        }
        if (!refused.empty()) return Error(refused);
        return options;
    }
};

int dispatch(std::string_view program, std::string_view main_help, std::span<const Command> commands, int argc,
             char** argv) {
    std::string name(program);
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        write(main_help, stderr);
        return USAGE;
    }
    if (is_help(args[0]) || args[0] == "help") {
        write(main_help, stdout);
        return 0;
    }
    auto command = std::ranges::find(commands, args[0], &Command::name);
    if (command == commands.end()) {
        write(name + ": unknown command \"" + args[0] + "\"\nRun \"" + name + " --help\" for the commands.\n", stderr);
        return USAGE;
    }
    args.erase(args.begin());
    // Before reading the rest, so that help is shown whatever else is wrong.
    if (std::ranges::any_of(args, is_help)) {
        write(command->help, stdout);
        return 0;
    }
    auto options = Reader::read(program, *command, args);
    if (!options) return print_usage(program, command->name, options.error().text());
    return command->run(*options);
}

} // namespace talvenor::cli
