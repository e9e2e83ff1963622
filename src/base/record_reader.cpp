#include "base/record_reader.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <vector>

namespace talvenor::record {

void Sink::text(std::size_t, std::string&&) {}
void Sink::null(std::size_t) {}
void Sink::number(std::size_t, std::uint64_t) {}
void Sink::flag(std::size_t, bool) {}
void Sink::entry(std::size_t, std::string&&, std::string&&) {}
void Sink::list(std::size_t) {}
// A table with a record field names a sink that takes its records; reaching
// this is a fault of the program, not of the input.
Sink& Sink::record(std::size_t) { std::abort(); }

namespace {

// Descriptions of an unexpected value, as in "invalid type: ...".
std::string found_string(std::string_view value) { return "string \"" + std::string(value) + "\""; }
std::string found_integer(std::int64_t value) { return "integer `" + std::to_string(value) + "`"; }
std::string found_unsigned(std::uint64_t value) { return "integer `" + std::to_string(value) + "`"; }
std::string found_float(std::string_view text) { return "floating point `" + std::string(text) + "`"; }
std::string found_boolean(bool value) { return value ? "boolean `true`" : "boolean `false`"; }

std::string expected_text(Type type, const Schema* schema) {
    switch (type) {
    case Type::text: return "a string";
    case Type::text_or_null: return "a string or null";
    case Type::u32: return "u32";
    case Type::u64: return "u64";
    case Type::flag: return "a boolean";
    case Type::record: return std::string("struct ") + schema->name;
    case Type::list:
    case Type::text_list: return "a sequence";
    case Type::text_map: return "a map";
    }
    return "";
}

std::string invalid_length(std::size_t length, const Schema& schema, std::size_t expected) {
    return "invalid length " + std::to_string(length) + ", expected struct " + schema.name + " with " +
           std::to_string(expected) + " elements";
}

// The text as the parser reads it: how far it has come, for the positions
// in messages, and what lies behind, for the caller that gives it back. The
// lines behind are counted as they are passed, so that a position never
// needs text that may be gone.
class Text {
public:
    Text(std::string_view text, const Passed& passed)
        : text_(text), reached_(text.data()), kept_(text.data()), passed_(passed) {}

    // The parser's input iterator, which reports every byte it moves past.
    struct Iterator {
        using iterator_category = std::forward_iterator_tag;
        using value_type = char;
        using difference_type = std::ptrdiff_t;
        using pointer = const char*;
        using reference = const char&;

        const char* at;
        Text* text;

        reference operator*() const { return *at; }
        Iterator& operator++() {
            text->reach(++at);
            return *this;
        }
        Iterator operator++(int) {
            Iterator old = *this;
            ++*this;
            return old;
        }
        bool operator==(const Iterator& other) const { return at == other.at; }
    };

    Iterator begin() { return {text_.data(), this}; }
    Iterator end() { return {text_.data() + text_.size(), this}; }

    void reach(const char* at) {
        reached_ = at;
        if (passed_ && at - kept_ > STEP) pass();
    }

    // " at line L column C" of the token that ended at the last byte read.
    std::string position() const {
        // The parser has read one byte past that token.
        std::size_t offset = static_cast<std::size_t>(reached_ - text_.data());
        if (offset > 0) --offset;
        std::size_t from = static_cast<std::size_t>(kept_ - text_.data());
        std::string_view recent = text_.substr(from, offset - from);
        std::size_t line = 1 + lines_ + static_cast<std::size_t>(std::count(recent.begin(), recent.end(), '\n'));
        std::size_t newline = recent.rfind('\n');
        newline = newline == std::string_view::npos ? newline_ : from + newline;
        std::size_t column = newline == std::string_view::npos ? offset + 1 : offset - newline;
        return " at line " + std::to_string(line) + " column " + std::to_string(column);
    }

private:
    static constexpr std::ptrdiff_t STEP = 256 * 1024;

    // Everything before the last byte read is behind: a message names at
    // most that byte.
    void pass() {
        std::string_view behind(kept_, static_cast<std::size_t>(reached_ - 1 - kept_));
        lines_ += static_cast<std::size_t>(std::count(behind.begin(), behind.end(), '\n'));
        if (std::size_t at = behind.rfind('\n'); at != std::string_view::npos)
            newline_ = static_cast<std::size_t>(kept_ - text_.data()) + at;
        kept_ = reached_ - 1;
        passed_(static_cast<std::size_t>(kept_ - text_.data()));
    }

    std::string_view text_;
    const char* reached_;
    const char* kept_;                             // the text from here on is still there
    std::size_t lines_ = 0;                        // line feeds before kept_
    std::size_t newline_ = std::string_view::npos; // the offset of the last of them
    const Passed& passed_;
};

// An open record, list or map.
struct Frame {
    enum class Kind { record, list, map, texts } kind = Kind::record;
    const Schema* schema = nullptr; // the record's, or that of each record of the list
    Sink* sink = nullptr;           // a record's own sink; for a list or map, the sink of the record holding it
    std::size_t field = 0;          // a list or map: its field in the record holding it
    const char* name = nullptr;     // a map or a list of texts: the name of that field
    bool array_form = false;
    int at = -1;            // a record: the field of the value to come, -1 for an unknown key
    std::uint64_t seen = 0; // a record as an object: a bit per field given; as an array: values given
    std::string key;        // a map: the key of the value to come
};

// Where the next value goes and what it must be.
struct Slot {
    Type type;
    const Schema* schema;
    Sink* sink;
    std::size_t field;
    const char* name;   // the field named in messages, or none
    bool entry = false; // a value of a map
};

class Reader : public nlohmann::json_sax<nlohmann::json> {
public:
    Reader(Text& text, const Schema& schema, Sink& sink, Positions positions)
        : text_(text), root_(schema), root_sink_(sink), positions_(positions) {}

    std::optional<Error>& error() { return error_; }

    bool null() override {
        if (skipping()) return true;
        auto slot = next();
        if (!slot) return !error_;
        if (slot->type != Type::text_or_null || slot->entry) return mismatch(*slot, "null");
        slot->sink->null(slot->field);
        return true;
    }
    bool boolean(bool value) override {
        if (skipping()) return true;
        auto slot = next();
        if (!slot) return !error_;
        if (slot->entry || slot->type != Type::flag) return mismatch(*slot, found_boolean(value));
        slot->sink->flag(slot->field, value);
        return true;
    }
    bool binary(binary_t&) override { return scalar("bytes"); }
    bool number_float(number_float_t, const string_t& text) override {
        if (skipping()) return true;
        return scalar(found_float(text));
    }

    bool number_integer(number_integer_t value) override {
        if (skipping()) return true;
        if (value == 0) return number_unsigned(0); // "-0"
        auto slot = next();
        if (!slot) return !error_;
        if (!slot->entry && (slot->type == Type::u32 || slot->type == Type::u64))
            return fail(prefix(*slot) + "invalid value: " + found_integer(value) + ", expected " +
                        expected_text(slot->type, nullptr));
        return mismatch(*slot, found_integer(value));
    }

    bool number_unsigned(number_unsigned_t value) override {
        if (skipping()) return true;
        auto slot = next();
        if (!slot) return !error_;
        if (slot->entry || (slot->type != Type::u32 && slot->type != Type::u64))
            return mismatch(*slot, found_unsigned(value));
        if (slot->type == Type::u32 && value > UINT32_MAX)
            return fail(prefix(*slot) + "invalid value: " + found_unsigned(value) + ", expected u32");
        slot->sink->number(slot->field, value);
        return true;
    }

    bool string(string_t& value) override {
        if (skipping()) return true;
        auto slot = next();
        if (!slot) return !error_;
        if (slot->entry) {
            slot->sink->entry(slot->field, std::move(stack_.back().key), std::move(value));
            return true;
        }
        if (slot->type != Type::text && slot->type != Type::text_or_null) return mismatch(*slot, found_string(value));
        slot->sink->text(slot->field, std::move(value));
        return true;
    }

    bool start_object(std::size_t) override { return open(false); }
    bool start_array(std::size_t) override { return open(true); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& name) override {
        if (skipping()) return true;
        Frame& frame = stack_.back();
        if (frame.kind == Frame::Kind::map) {
            frame.key = std::move(name);
            return true;
        }
        frame.at = -1;
        const auto& fields = frame.schema->fields;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (name != fields[i].name) continue;
            if (frame.seen & (std::uint64_t{1} << i)) return fail("duplicate field `" + name + "`");
            frame.seen |= std::uint64_t{1} << i;
            frame.at = static_cast<int>(i);
            return true;
        }
        if (frame.schema->unknown == Unknown::ignored) return true;
        std::string names;
        for (const Field& field : fields) names += std::string(names.empty() ? "`" : ", `") + field.name + "`";
        return fail("unknown field `" + name + "`, expected one of " + names);
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        if (!error_) error_ = Error(ex.what());
        return false;
    }

private:
    bool skipping() const { return skip_depth_ > 0; }

    // The slot of the next value, or none when it is to be skipped or an
    // error has been recorded (error_ tells which).
    std::optional<Slot> next() {
        if (stack_.empty()) return Slot{Type::record, &root_, &root_sink_, 0, nullptr};
        Frame& frame = stack_.back();
        if (frame.kind == Frame::Kind::list) return Slot{Type::record, frame.schema, frame.sink, frame.field, nullptr};
        if (frame.kind == Frame::Kind::map) return Slot{Type::text, nullptr, frame.sink, frame.field, frame.name, true};
        if (frame.kind == Frame::Kind::texts) return Slot{Type::text, nullptr, frame.sink, frame.field, frame.name};
        const auto& fields = frame.schema->fields;
        if (frame.array_form) {
            if (frame.seen >= fields.size()) {
                fail(invalid_length(frame.seen + 1, *frame.schema, fields.size()));
                return std::nullopt;
            }
            frame.at = static_cast<int>(frame.seen++);
        }
        if (frame.at < 0) return std::nullopt;
        const Field& field = fields[frame.at];
        return Slot{field.type, field.schema, frame.sink, static_cast<std::size_t>(frame.at), field.name};
    }

    bool scalar(const std::string& found) {
        if (skipping()) return true;
        auto slot = next();
        if (!slot) return !error_;
        return mismatch(*slot, found);
    }

    bool open(bool array) {
        if (skipping()) {
            ++skip_depth_;
            return true;
        }
        auto slot = next();
        if (!slot) {
            if (error_) return false;
            skip_depth_ = 1;
            return true;
        }
        const char* found = array ? "sequence" : "map";
        if (slot->entry) return mismatch(*slot, found);
        switch (slot->type) {
        case Type::record: {
            if (array && slot->schema->form != Form::object_or_array) return mismatch(*slot, found);
            Sink* sink = stack_.empty() ? slot->sink : &slot->sink->record(slot->field);
            push(Frame::Kind::record, *slot, sink).array_form = array;
            sink->begin();
            return true;
        }
        case Type::list:
            if (!array) return mismatch(*slot, found);
            push(Frame::Kind::list, *slot, slot->sink);
            return true;
        case Type::text_map:
            if (array) return mismatch(*slot, found);
            push(Frame::Kind::map, *slot, slot->sink);
            return true;
        case Type::text_list:
            if (!array) return mismatch(*slot, found);
            push(Frame::Kind::texts, *slot, slot->sink);
            slot->sink->list(slot->field);
            return true;
        default: return mismatch(*slot, found);
        }
    }

    Frame& push(Frame::Kind kind, const Slot& slot, Sink* sink) {
        Frame& frame = stack_.emplace_back();
        frame.kind = kind;
        frame.schema = slot.schema;
        frame.sink = sink;
        frame.field = slot.field;
        frame.name = slot.name;
        return frame;
    }

    bool close() {
        if (skipping()) {
            --skip_depth_;
            return true;
        }
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        if (frame.kind != Frame::Kind::record) return true;
        const auto& fields = frame.schema->fields;
        if (frame.array_form) {
            if (frame.seen < array_length(fields))
                return fail(invalid_length(frame.seen, *frame.schema, array_length(fields)));
        } else {
            for (std::size_t i = 0; i < fields.size(); ++i)
                if (fields[i].presence == Presence::required && !(frame.seen & (std::uint64_t{1} << i)))
                    return fail(std::string("missing field `") + fields[i].name + "`");
        }
        frame.sink->end();
        return true;
    }

    // The fewest values an array form may give.
    static std::size_t array_length(std::span<const Field> fields) {
        std::size_t count = fields.size();
        while (count > 0 && fields[count - 1].presence == Presence::extension) --count;
        return count;
    }

    static std::string prefix(const Slot& slot) {
        return slot.name ? std::string("`") + slot.name + "`: " : std::string();
    }

    bool mismatch(const Slot& slot, const std::string& found) {
        std::string wanted = slot.entry ? "a string" : expected_text(slot.type, slot.schema);
        return fail(prefix(slot) + "invalid type: " + found + ", expected " + wanted);
    }

    bool fail(std::string message) {
        if (positions_ == Positions::named) message += text_.position();
        error_ = Error(std::move(message));
        return false;
    }

    Text& text_;
    const Schema& root_;
    Sink& root_sink_;
    Positions positions_;
    std::vector<Frame> stack_;
    std::optional<Error> error_;
    int skip_depth_ = 0;
};

} // namespace

Result<void> read(std::string_view json, const Schema& schema, Sink& sink, Positions positions, const Passed& passed) {
    Text text(json, passed);
    Reader reader(text, schema, sink, positions);
    bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &reader);
    if (reader.error()) return *reader.error();
    if (!ok) return Error("invalid JSON");
    return {};
}

Result<std::vector<std::optional<std::string>>> read_texts(std::string_view json, const Schema& schema,
                                                           Positions positions) {
    struct Texts : Sink {
        std::vector<std::optional<std::string>> values;
        void text(std::size_t field, std::string&& value) override { values[field] = std::move(value); }
    } sink;
    sink.values.resize(schema.fields.size());
    TRY(read(json, schema, sink, positions));
    return std::move(sink.values);
}

} // namespace talvenor::record
