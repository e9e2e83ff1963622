// The strict reader of release catalogues. It listens to the events of
// nlohmann/json's SAX parser and fills the records directly, so a 16 MiB
// catalogue never exists as a document tree beside its records.

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

#include "lib/json_text.h"
#include "lib/release.h"

namespace talvenor {
namespace {

enum class Kind { release, asset, chunk, assets, chunks, string, u32, u64 };

struct FieldInfo {
    const char* name;
    Kind kind;
};

// A field's position is its bit in Frame::seen, its place in the array form and the index used by
// string_target. Moving an entry means changing string_target as well; the five texts must stay at
// 0 to 4.
constexpr FieldInfo RELEASE_FIELDS[] = {
    {"platform", Kind::string}, {"channel", Kind::string}, {"version", Kind::string},
    {"title", Kind::string},    {"notes", Kind::string},   {"files", Kind::assets},
};
// child_target tells "chunks" from "objects" by index 2, and string_target takes index 0 as the
// path and any other as the hash.
constexpr FieldInfo ASSET_FIELDS[] = {
    {"path", Kind::string}, {"hash", Kind::string}, {"chunks", Kind::chunks},
    {"objects", Kind::chunks}, {"size", Kind::u64},
};
constexpr FieldInfo CHUNK_FIELDS[] = {{"size", Kind::u32}, {"hash", Kind::string}};

struct Schema {
    const char* name;
    const FieldInfo* fields;
    unsigned count;
};

// Meant for record kinds only: a list kind would fall through to the Chunk schema, so callers rule
// lists out first.
Schema schema_of(Kind kind) {
    switch (kind) {
    case Kind::release: return {"Release", RELEASE_FIELDS, 6};
    case Kind::asset: return {"Asset", ASSET_FIELDS, 5};
    default: return {"Chunk", CHUNK_FIELDS, 2};
    }
}

std::string expected_text(Kind kind) {
    switch (kind) {
    case Kind::release: return "struct Release";
    case Kind::asset: return "struct Asset";
    case Kind::chunk: return "struct Chunk";
    case Kind::assets:
    case Kind::chunks: return "a sequence";
    case Kind::string: return "a string";
    case Kind::u32: return "u32";
    case Kind::u64: return "u64";
    }
    return "";
}

bool is_record(Kind kind) { return kind == Kind::release || kind == Kind::asset || kind == Kind::chunk; }

struct Frame {
    Kind kind;
    void* target;           // Release*, Asset*, Chunk*, std::vector<Asset>* or std::vector<Chunk>*
    bool array_form = false;
    int field = -1;         // object form: field of the pending value, -1 for an unknown key
    unsigned seen = 0;      // object form: fields given so far; array form: values given so far
};

// Each value event asks slot_for_next where its value belongs, then stores it or fails. open
// pushes a frame for a record or list and close pops it after checking that the record is
// complete. Returning false stops the parser, and error_ then holds the reason.
class Reader : public nlohmann::json_sax<nlohmann::json> {
public:
    Reader(std::string_view text, Release& release) : text_(text), reached_(text.data()) {
        // This bottom frame is never popped, because close removes only what open pushed.
        // stack_.back() is therefore valid at every event.
        stack_.push_back({Kind::release, &release, false, -2, 0}); // -2: the top-level value itself
    }

    // Both iterators carry the address of reached_, so the parser's copies of them still report
    // here. The reader must stay where it is while parsing runs.
    json::CountingIterator begin() { return {text_.data(), &reached_}; }
    json::CountingIterator end() { return {text_.data() + text_.size(), &reached_}; }
    std::optional<Error>& error() { return error_; }

    // No field accepts null: it fails for a known field or a list element and is ignored under an
    // unknown key.
    bool null() override { return scalar("null"); }
    bool boolean(bool value) override { return scalar(json::found_boolean(value)); }
    bool binary(binary_t&) override { return scalar("bytes"); }

    bool number_integer(number_integer_t value) override {
        if (skipping()) return true;
        if (value == 0) return number_unsigned(0); // "-0"
        auto slot = expect_value();
        // An empty slot has two meanings: an unknown key, where parsing goes on, or a recorded
        // error, where it stops.
        if (!slot) return !error_;
        // A negative number has the right type but an impossible value, so -5 as a size is
        // reported as an invalid value, not an invalid type.
        if (slot->kind == Kind::u32 || slot->kind == Kind::u64)
            return fail(field_prefix() + "invalid value: " + json::found_integer(value) + ", expected " + expected_text(slot->kind));
        return mismatch(json::found_integer(value), slot->kind);
    }

    bool number_unsigned(number_unsigned_t value) override {
        if (skipping()) return true;
        auto slot = expect_value();
        if (!slot) return !error_;
        if (slot->kind == Kind::u32) {
            // Checked before the cast, which would otherwise turn 4294967296 into 0.
            if (value > UINT32_MAX)
                return fail(field_prefix() + "invalid value: " + json::found_unsigned(value) + ", expected u32");
            // Each record has one number field at most, so the kind alone decides the target and
            // the field index is not needed.
            static_cast<Chunk*>(slot->owner)->size = static_cast<std::uint32_t>(value);
            return true;
        }
        if (slot->kind == Kind::u64) {
            static_cast<Asset*>(slot->owner)->size = value;
            return true;
        }
        return mismatch(json::found_unsigned(value), slot->kind);
    }

    bool number_float(number_float_t, const string_t& text) override {
        if (skipping()) return true;
        // Fails for number fields too: a size of 1.0 is not taken as 1.
        return scalar(json::found_float(text));
    }

    bool string(string_t& value) override {
        if (skipping()) return true;
        auto slot = expect_value();
        if (!slot) return !error_;
        if (slot->kind != Kind::string) return mismatch(json::found_string(value), slot->kind);
        *string_target(*slot) = std::move(value);
        return true;
    }

    bool start_object(std::size_t) override { return open(false); }
    bool start_array(std::size_t) override { return open(true); }

    bool key(string_t& name) override {
        if (skipping()) return true;
        Frame& frame = stack_.back();
        Schema schema = schema_of(frame.kind);
        // Reset before the search, so that an unknown name leaves -1 and its value is skipped
        // rather than stored in the previous field.
        frame.field = -1;
        for (unsigned i = 0; i < schema.count; ++i) {
            if (name != schema.fields[i].name) continue;
            // Only known names are tracked; an unknown key may repeat.
            if (frame.seen & (1u << i)) return fail("duplicate field `" + name + "`");
            frame.seen |= 1u << i;
            frame.field = static_cast<int>(i);
        }
        return true;
    }

    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        if (!error_) error_ = Error(ex.what());
        return false;
    }

private:
    struct Slot {
        Kind kind;
        void* owner; // the record the value belongs to
        int field;
    };

    bool skipping() const { return skip_depth_ > 0; }

    // The slot the next value fills, or nullopt when it is to be ignored or
    // an error has been recorded (error_ tells which).
    std::optional<Slot> slot_for_next() {
        Frame& frame = stack_.back();
        if (frame.field == -2) return Slot{Kind::release, frame.target, -2};
        switch (frame.kind) {
        // Inside a list the slot describes one element, while its owner is the list that
        // child_target will extend.
        case Kind::assets: return Slot{Kind::asset, frame.target, -1};
        case Kind::chunks: return Slot{Kind::chunk, frame.target, -1};
        default: break;
        }
        Schema schema = schema_of(frame.kind);
        if (frame.array_form) {
            // In the array form position replaces the name: [5,"ab"] is a chunk of size 5 with
            // hash "ab", and a third value fails with "invalid length 3".
            if (frame.seen >= schema.count) {
                fail("invalid length " + std::to_string(frame.seen + 1) + ", expected struct " + schema.name +
                     " with " + std::to_string(schema.count) + " elements");
                return std::nullopt;
            }
            frame.field = static_cast<int>(frame.seen++);
        }
        if (frame.field < 0) return std::nullopt;
        return Slot{schema.fields[frame.field].kind, frame.target, frame.field};
    }

    std::optional<Slot> expect_value() { return slot_for_next(); }

    bool scalar(const std::string& found) {
        if (skipping()) return true;
        auto slot = expect_value();
        if (!slot) return !error_;
        return mismatch(found, slot->kind);
    }

    bool open(bool array) {
        if (skipping()) {
            ++skip_depth_;
            return true;
        }
        auto slot = slot_for_next();
        if (!slot) {
            if (error_) return false;
            // Counts the ignored container itself. For [[1],2] the depth goes 1, 2, 1, 0, and only
            // at 0 are values read again.
            skip_depth_ = 1;
            return true;
        }
        // A list must come as an array, but a record may be an object or an array. Only a record
        // is marked array_form, so list elements are not counted against a schema.
        bool list = slot->kind == Kind::assets || slot->kind == Kind::chunks;
        if (list && !array) return mismatch("map", slot->kind);
        if (!list && !is_record(slot->kind)) return mismatch(array ? "sequence" : "map", slot->kind);
        void* target = child_target(*slot);
        stack_.push_back({slot->kind, target, array && !list, -1, 0});
        return true;
    }

    bool close() {
        if (skipping()) {
            --skip_depth_;
            return true;
        }
        Frame frame = stack_.back();
        stack_.pop_back();
        if (is_record(frame.kind)) {
            Schema schema = schema_of(frame.kind);
            if (frame.array_form) {
                // Only too few values can be caught here, as slot_for_next has already refused a
                // surplus one.
                if (frame.seen != schema.count)
                    return fail("invalid length " + std::to_string(frame.seen) + ", expected struct " + schema.name +
                                " with " + std::to_string(schema.count) + " elements");
            } else {
                // All fields are required, and the first absent one in schema order is named.
                for (unsigned i = 0; i < schema.count; ++i)
                    if (!(frame.seen & (1u << i)))
                        return fail(std::string("missing field `") + schema.fields[i].name + "`");
            }
        }
        return true;
    }

    void* child_target(const Slot& slot) {
        switch (slot.kind) {
        case Kind::release: return slot.owner;
        // Growing the vector may move its elements, yet no frame is left pointing at one: the
        // previous asset's frames were popped before the next asset starts. The chunk lists rely
        // on the same order.
        case Kind::asset: return &static_cast<std::vector<Asset>*>(slot.owner)->emplace_back();
        case Kind::chunk: return &static_cast<std::vector<Chunk>*>(slot.owner)->emplace_back();
        case Kind::assets: return &static_cast<Release*>(slot.owner)->files;
        case Kind::chunks: {
            Asset* asset = static_cast<Asset*>(slot.owner);
            // Both lists have the same kind, so the field index is all that separates them.
            return slot.field == 2 ? &asset->chunks : &asset->objects;
        }
        default: return nullptr;
        }
    }

    std::string* string_target(const Slot& slot) {
        // Goes by the enclosing frame, since the slot's own kind just says that a string is
        // wanted.
        switch (stack_.back().kind) {
        case Kind::release: {
            Release* r = static_cast<Release*>(slot.owner);
            std::string* fields[] = {&r->platform, &r->channel, &r->version, &r->title, &r->notes};
            return fields[slot.field];
        }
        case Kind::asset: {
            Asset* a = static_cast<Asset*>(slot.owner);
            return slot.field == 0 ? &a->path : &a->hash;
        }
        default: return &static_cast<Chunk*>(slot.owner)->hash;
        }
    }

    std::string field_prefix() const {
        const Frame& frame = stack_.back();
        // The top-level value and list elements have no field name, so their messages carry no
        // prefix.
        if (!is_record(frame.kind) || frame.field < 0) return "";
        return std::string("`") + schema_of(frame.kind).fields[frame.field].name + "`: ";
    }

    bool mismatch(const std::string& found, Kind wanted) {
        return fail(field_prefix() + "invalid type: " + found + ", expected " + expected_text(wanted));
    }

    bool fail(std::string message) {
        // The parser has read one byte past the token that ended here.
        std::size_t offset = static_cast<std::size_t>(reached_ - text_.data());
        error_ = Error(message + json::position(text_, offset == 0 ? 0 : offset - 1));
        return false;
    }

    std::string_view text_;
    const char* reached_;
    std::vector<Frame> stack_;
    std::optional<Error> error_;
    int skip_depth_ = 0;
};

} // namespace

Result<Release> Release::read(std::string_view json) {
    Release release;
    Reader reader(json, release);
    bool ok = nlohmann::json::sax_parse(reader.begin(), reader.end(), &reader);
    // Looked at before `ok`, because sax_parse itself returns only true or false. On an error the
    // partly filled release is dropped.
    if (reader.error()) return *reader.error();
    if (!ok) return Error("invalid JSON");
    return release;
}

} // namespace talvenor
