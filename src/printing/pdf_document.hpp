#pragma once

// A reader of PDF files, just deep enough to find a document's pages, their boxes and their
// annotations, and to write an incremental update that replaces some objects. It reads the
// cross-reference sections of the file (tables and streams, with their earlier versions and
// object streams) and never trusts a number it reads: every offset, length, count and nesting
// is checked against the file and against fixed limits. Encrypted documents are not read.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace merivane::pdf {

struct Ref {
    std::uint32_t num = 0;
    std::uint32_t gen = 0;
    auto operator<=>(const Ref&) const = default;
};

struct Number {
    double value = 0;
    bool integer = false;
};

struct Name {
    std::string text;  // without the slash, #xx escapes decoded
    bool operator==(const Name&) const = default;
};

struct String {
    std::string bytes;  // decoded
};

struct Object;
struct DictEntry;
using Array = std::vector<Object>;
// A dictionary keeps its entries in the file's order; keys are decoded names.
using Dict = std::vector<DictEntry>;

struct Object {
    std::variant<std::monostate, bool, Number, Name, String, Array, Dict, Ref> value;

    bool is_null() const { return std::holds_alternative<std::monostate>(value); }
    const Dict* dict() const { return std::get_if<Dict>(&value); }
    const Array* array() const { return std::get_if<Array>(&value); }
    const Ref* ref() const { return std::get_if<Ref>(&value); }
    const std::string* name() const {
        auto* n = std::get_if<Name>(&value);
        return n ? &n->text : nullptr;
    }
    std::optional<double> number() const {
        auto* n = std::get_if<Number>(&value);
        return n ? std::optional<double>(n->value) : std::nullopt;
    }
    std::optional<std::int64_t> integer() const;
};

struct DictEntry {
    std::string first;  // the key
    Object second;
};

Object number(double value);
Object integer(std::int64_t value);
Object name(std::string text);

const Object* find(const Dict& dict, std::string_view key);
// The integer a dictionary holds directly under `key`, if any.
std::optional<std::int64_t> integer_of(const Dict& dict, std::string_view key);
void set(Dict& dict, std::string_view key, Object value);
void remove_key(Dict& dict, std::string_view key);

// The object in PDF syntax (strings written in hexadecimal, numbers as short as they read back).
std::string serialize(const Object& object);
// A number as serialize writes it.
std::string format_number(double value);

// An indirect object read from the file; `stream` is the stream's data as stored (still
// encoded) when the object is a stream, and its dictionary is then `object`.
struct IndirectObject {
    Object object;
    std::optional<std::string_view> stream;
};

// A rectangle in default user space, lower left to upper right.
struct Box {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    double width() const { return x1 - x0; }
    double height() const { return y1 - y0; }
};

struct Page {
    Ref ref;
    Dict dict;       // the page object itself
    Box media;       // inherited where the page has none
    Box visible;     // the crop box within the media box
    int rotate = 0;  // 0, 90, 180 or 270, inherited where the page has none
    double user_unit = 1;
};

// Where the file keeps an object: at an offset (as the file's offsets count), or inside an
// object stream.
struct Location {
    std::uint32_t num = 0;
    bool in_stream = false;
    std::uint64_t where = 0;  // the offset, or the object stream's number
    std::uint32_t index = 0;  // the generation, or the index within the object stream
};

// What Document::load fails with for an encrypted document.
inline constexpr std::string_view kEncryptedDocument = "the document is encrypted";

class Document {
  public:
    // Reads the document in `bytes` (kept by the document). Fails with a short text saying
    // what could not be read.
    static Result<Document> load(std::string bytes);

    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    ~Document();

    // The object `ref` names; null for an object the file does not have (as PDF reads it).
    Result<IndirectObject> object(Ref ref) const;
    // `object` itself, or the object it refers to.
    Result<Object> resolve(const Object& object) const;
    // The data of a stream, decoded (FlateDecode, with or without a predictor).
    Result<std::string> stream_data(const IndirectObject& stream) const;

    // The leaf pages in document order.
    Result<std::vector<Page>> pages() const;

    // The newest trailer (for a cross-reference stream, its dictionary).
    const Dict& trailer() const;
    // Whether the newest cross-reference section is a stream.
    bool newest_section_is_stream() const;
    // Where the newest cross-reference section starts, as the file's startxref says.
    std::uint64_t newest_section_offset() const;
    // One more than the highest object number in use.
    std::uint32_t size() const;
    // The generation an object is stored with (0 for objects in object streams).
    std::uint32_t generation(std::uint32_t num) const;
    // What to subtract from a position in the file to get the offset that the file's
    // cross-reference sections would write for it (non-zero when bytes precede the header).
    std::uint64_t offset_shift() const;
    std::string_view bytes() const;
    // Whether the cross-reference sections were unusable and every object was found by
    // reading the file through instead; the sections then say nothing that holds.
    bool rebuilt() const;
    // Every object the document has, by number.
    std::vector<Location> locations() const;
    // Gives the document's bytes back; the document reads nothing after it.
    std::string take_bytes() &&;

  private:
    struct State;
    explicit Document(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

}  // namespace merivane::pdf
