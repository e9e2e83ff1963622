#pragma once
// The one strict reader of JSON records, whether they come from a server,
// a file the programs keep for themselves or a caller's message. A table of
// fields says what each record holds; nlohmann/json's SAX parser drives the
// reader, which checks every value against the table and hands it to a sink
// that stores it, so that no document tree is ever built beside the records.
//
// Its messages follow one pattern: "`size`: invalid type: string \"5\",
// expected u64", "missing field `title`", "duplicate field `kind`", each
// followed by " at line L column C" of the token that ended there.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace talvenor::record {

enum class Type {
    text,         // a string
    text_or_null, // a string, or null for none
    u32,          // a non-negative whole number without fraction or exponent
    u64,
    flag,      // true or false
    record,    // a nested record of Field::schema
    list,      // an array of records of Field::schema
    text_map,  // an object whose values are strings, under any keys
    text_list, // an array of strings
};

// `extension` is a field added after a format was fixed: optional, last in
// its table, and also left out of the array form by older writers.
enum class Presence { required, optional, extension };

struct Schema;

struct Field {
    const char* name;
    Type type;
    Presence presence = Presence::required;
    const Schema* schema = nullptr; // for Type::record and Type::list
};

// Whether a record may also be written as an array of all its values in
// the order of the table.
enum class Form { object, object_or_array };
// What a key outside the table is.
enum class Unknown { ignored, refused };

struct Schema {
    const char* name; // messages say "struct Name"
    std::span<const Field> fields;
    Form form;
    Unknown unknown;
};

// Takes the values of one record, each after its type has been checked,
// under the index of its field in the table. Only the calls that the
// record's field types allow ever come.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void text(std::size_t field, std::string&& value);
    virtual void null(std::size_t field);
    virtual void number(std::size_t field, std::uint64_t value);
    virtual void flag(std::size_t field, bool value);
    virtual void entry(std::size_t field, std::string&& key, std::string&& value);
    // A list of texts begins in `field`; its items follow, one text() each.
    // Told apart from the items so that an empty list differs from none.
    virtual void list(std::size_t field);
    // A record begins in `field`: the nested record, or the next record of a
    // list. Its values go to the sink returned, which must stay valid until
    // that record has ended.
    virtual Sink& record(std::size_t field);
    // The record has begun, in the form its schema allows; its values are
    // still to come.
    virtual void begin() {}
    // The record is complete: every value has come, the required ones too.
    virtual void end() {}
};

// Whether messages end with the line and column they were found at.
enum class Positions { named, omitted };

// Told, as the reading goes on, an offset of the text below which the
// reading looks at nothing again, so that a caller holding a large text can
// give its memory back while the records grow.
using Passed = std::function<void(std::size_t offset)>;

// Reads one record of `schema` from `json` into `sink`. Whitespace may
// surround it; any other text after it is an error. The first error ends
// the reading; what the sink holds then is incomplete.
Result<void> read(std::string_view json, const Schema& schema, Sink& sink, Positions positions = Positions::named,
                  const Passed& passed = {});

// Reads a small record of text fields only (Type::text), the kind the
// launcher writes for itself: its values in the order of the table, none
// for an optional field left out.
Result<std::vector<std::optional<std::string>>> read_texts(std::string_view json, const Schema& schema,
                                                           Positions positions = Positions::omitted);

} // namespace talvenor::record
