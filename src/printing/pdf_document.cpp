/*
 * Turns the bytes of a PDF into a table that says where each numbered object lies, and reads
 * objects, decoded streams and pages from it on demand. Loading follows the cross-reference
 * sections from the newest to the oldest, checks that they lead to real objects, and otherwise
 * scans the file to build the table anew. The lexer does the parsing for objects in the file as
 * well as for those inside decoded object streams. All readers share one state that owns the
 * bytes, so views of stream data live only as long as those bytes stay in it. The writing
 * functions go the other way and give text that the lexer can read back.
 */
#include "printing/pdf_document.hpp"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace merivane::pdf {
namespace {

// Limits on what a file may ask of the reader.
constexpr int kMaxNesting = 64;
// The entry table is a vector indexed by object number, so this also caps its memory: one entry
// with a huge number would otherwise make the table grow to that number.
constexpr std::size_t kMaxObjects = 8'000'000;
constexpr int kMaxSections = 512;
// Checked after every 64 KiB that inflate delivers, so a stage that expands without end stops at
// most one buffer past 67,108,864 bytes. It holds for each filter stage by itself.
constexpr std::size_t kMaxDecoded = 64u << 20;
constexpr std::size_t kMaxPages = 200'000;
constexpr int kMaxTreeDepth = 256;
// Used for two things: the hops that resolve() follows from one reference to the next, and,
// through State::resolving, how deep reads may nest when reading one object needs another.
constexpr int kMaxResolveChain = 32;

bool is_white(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0';
}
bool is_delimiter(char c) {
    return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' ||
           c == '}' || c == '/' || c == '%';
}
// Words end at white space or at a delimiter, so "12/Name" reads as the number 12 and then a name,
// with no space needed between them.
bool is_regular(char c) { return !is_white(c) && !is_delimiter(c); }
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::unexpected<Error> broken(std::string what) { return fail(std::move(what)); }

// Reads objects from PDF syntax. Every read checks the end of the data.
class Lexer {
  public:
    // Keeps a view, so the bytes must stay in place while the lexer is in use. The start may equal
    // the size of the data but not exceed it, since peek_word cuts a view from there and substr
    // throws beyond the end.
    Lexer(std::string_view data, std::size_t pos) : m_data(data), m_pos(pos) {}

    std::size_t pos() const { return m_pos; }
    void seek(std::size_t pos) { m_pos = std::min(pos, m_data.size()); }
    bool at_end() const { return m_pos >= m_data.size(); }
    std::string_view data() const { return m_data; }

    // A comment counts as white space up to its line end; the line end itself is then skipped by
    // the next round of the loop.
    void skip_white() {
        while (m_pos < m_data.size()) {
            char c = m_data[m_pos];
            if (is_white(c)) {
                ++m_pos;
            } else if (c == '%') {
                while (m_pos < m_data.size() && m_data[m_pos] != '\n' && m_data[m_pos] != '\r')
                    ++m_pos;
            } else {
                break;
            }
        }
    }

    // The next run of regular characters, without reading it.
    std::string_view peek_word() {
        // Moving past the white space here is what lets callers consume the word by adding its
        // length to m_pos. The result is empty at the end of the data and in front of a delimiter.
        skip_white();
        std::size_t end = m_pos;
        while (end < m_data.size() && is_regular(m_data[end])) ++end;
        return m_data.substr(m_pos, end - m_pos);
    }

    bool take_word(std::string_view word) {
        // The whole word has to match: "object" does not pass for "obj". On a mismatch the
        // position has moved past white space at most, so another word can be tried.
        if (peek_word() != word) return false;
        m_pos += word.size();
        return true;
    }

    // A non-negative integer written in digits.
    std::optional<std::uint64_t> take_unsigned() {
        std::string_view word = peek_word();
        // Eighteen digits stay below 10^18, so the value fits and callers can add two of them in
        // 64 bits without overflow. Signs and points make from_chars stop early or fail, which the
        // next check turns into no value.
        if (word.empty() || word.size() > 18) return std::nullopt;
        std::uint64_t value = 0;
        auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
        if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
        m_pos += word.size();
        return value;
    }

    // Reads one object and leaves the position right behind it. The first character decides the
    // kind; arrays and dictionaries call back in here with a greater depth, so the limit bounds
    // the recursion on the call stack.
    Result<Object> parse(int depth = 0) {
        if (depth > kMaxNesting) return broken("objects nested too deeply");
        skip_white();
        if (at_end()) return broken("unexpected end of data");
        char c = m_data[m_pos];
        if (c == '/') {
            ++m_pos;
            return Object{Name{read_name()}};
        }
        if (c == '(') return read_literal_string();
        if (c == '<') {
            // Both dictionaries and hexadecimal strings open with "<", so the second character has
            // to be looked at before either reader runs.
            if (m_pos + 1 < m_data.size() && m_data[m_pos + 1] == '<') return read_dict(depth);
            return read_hex_string();
        }
        if (c == '[') {
            ++m_pos;
            Array items;
            for (;;) {
                skip_white();
                if (at_end()) return broken("unterminated array");
                if (m_data[m_pos] == ']') {
                    ++m_pos;
                    return Object{std::move(items)};
                }
                auto item = parse(depth + 1);
                if (!item) return item;
                items.push_back(std::move(*item));
            }
        }
        std::string_view word = peek_word();
        // An empty word here means a delimiter that cannot begin an object, such as ")" or "}".
        // Failing matters, because nothing would be consumed and an enclosing array would loop on
        // the same character.
        if (word.empty()) return broken("unexpected character in an object");
        if (word == "true" || word == "false") {
            m_pos += word.size();
            return Object{word == "true"};
        }
        if (word == "null") {
            m_pos += word.size();
            return Object{};
        }
        auto value = read_number(word);
        if (!value) return broken("unexpected keyword in an object");
        m_pos += word.size();
        // "num gen R" is a reference.
        if (value->integer && value->value >= 0 && value->value <= UINT32_MAX) {
            // A number may also stand by itself, so the position is put back when no "gen R"
            // follows. In "[5 0 R 7 8]" the first three words become one reference; after 7 the 8
            // is tried as a generation, no R follows, and the 8 is read again as an item of its
            // own.
            std::size_t mark = m_pos;
            std::string_view gen_word = peek_word();
            auto gen = read_number(gen_word);
            if (gen && gen->integer && gen->value >= 0 && gen->value <= 65535) {
                m_pos += gen_word.size();
                if (take_word("R"))
                    return Object{Ref{static_cast<std::uint32_t>(value->value),
                                      static_cast<std::uint32_t>(gen->value)}};
            }
            m_pos = mark;
        }
        return Object{*value};
    }

  private:
    // Takes an optional sign, digits and at most one point: "-.5" and "4." are numbers, "1e5" and
    // "--3" are not. The integer flag tells whether a point was written, so "4." has the value 4
    // without the flag.
    static std::optional<Number> read_number(std::string_view word) {
        if (word.empty() || word.size() > 64) return std::nullopt;
        std::size_t i = 0;
        if (word[0] == '+' || word[0] == '-') ++i;
        bool digits = false, dot = false;
        for (; i < word.size(); ++i) {
            if (word[i] >= '0' && word[i] <= '9') {
                digits = true;
            } else if (word[i] == '.' && !dot) {
                dot = true;
            } else {
                return std::nullopt;
            }
        }
        if (!digits) return std::nullopt;
        // The word is a view into the middle of the data with no terminator, while strtod reads
        // until one, hence the copy.
        std::string text(word.front() == '+' ? word.substr(1) : word);
        double value = std::strtod(text.c_str(), nullptr);
        if (!std::isfinite(value)) return std::nullopt;
        return Number{value, !dot};
    }

    std::string read_name() {
        std::string out;
        while (m_pos < m_data.size() && is_regular(m_data[m_pos])) {
            char c = m_data[m_pos++];
            // m_pos is already behind the "#", so both digits are checked at m_pos and m_pos + 1
            // before they are used. "A#42" reads as "AB"; a "#" without two hexadecimal digits
            // after it stays in the name as it is.
            if (c == '#' && m_pos + 1 < m_data.size() && hex_value(m_data[m_pos]) >= 0 &&
                hex_value(m_data[m_pos + 1]) >= 0) {
                c = static_cast<char>(hex_value(m_data[m_pos]) * 16 + hex_value(m_data[m_pos + 1]));
                m_pos += 2;
            }
            out += c;
        }
        return out;
    }

    Result<Object> read_literal_string() {
        ++m_pos;
        std::string out;
        // Counts open parentheses, so balanced ones need no escape and belong to the text:
        // "(a(b)c)" gives "a(b)c". Only the one that brings the count to zero ends the string.
        int open = 1;
        while (m_pos < m_data.size()) {
            char c = m_data[m_pos++];
            if (c == '(') {
                ++open;
            } else if (c == ')') {
                if (--open == 0) return Object{String{std::move(out)}};
            } else if (c == '\\') {
                if (m_pos >= m_data.size()) break;
                char e = m_data[m_pos++];
                switch (e) {
                    case 'n':
                        c = '\n';
                        break;
                    case 'r':
                        c = '\r';
                        break;
                    case 't':
                        c = '\t';
                        break;
                    case 'b':
                        c = '\b';
                        break;
                    case 'f':
                        c = '\f';
                        break;
                    case '\r':
                        if (m_pos < m_data.size() && m_data[m_pos] == '\n') ++m_pos;
                        // A backslash before a line end joins the two lines: neither character
                        // reaches the text. The continue skips the append at the bottom of the
                        // loop.
                        continue;
                    case '\n':
                        continue;
                    default:
                        if (e >= '0' && e <= '7') {
                            // An octal escape has one to three digits, and the first is already
                            // read. "\101" gives 1, then 8, then 65, the letter A; "\777" gives
                            // 511, of which the low byte 255 is kept.
                            int value = e - '0';
                            for (int k = 0; k < 2 && m_pos < m_data.size() &&
                                            m_data[m_pos] >= '0' && m_data[m_pos] <= '7';
                                 ++k)
                                value = value * 8 + (m_data[m_pos++] - '0');
                            c = static_cast<char>(value & 0xFF);
                        } else {
                            // Any other escaped character stands for itself. This is how "\(" and
                            // "\)" enter the text without touching the count of open parentheses.
                            c = e;
                        }
                }
            } else if (c == '\r') {
                // An end of line in a string reads as a line feed.
                if (m_pos < m_data.size() && m_data[m_pos] == '\n') ++m_pos;
                c = '\n';
            }
            out += c;
        }
        return broken("unterminated string");
    }

    Result<Object> read_hex_string() {
        ++m_pos;
        std::string out;
        int high = -1;
        while (m_pos < m_data.size()) {
            char c = m_data[m_pos++];
            if (c == '>') {
                // An odd number of digits reads as if a 0 followed: "<4A5>" gives the bytes 0x4A
                // and 0x50.
                if (high >= 0) out += static_cast<char>(high * 16);
                return Object{String{std::move(out)}};
            }
            if (is_white(c)) continue;
            int v = hex_value(c);
            if (v < 0) return broken("bad hexadecimal string");
            if (high < 0) {
                high = v;
            } else {
                out += static_cast<char>(high * 16 + v);
                high = -1;
            }
        }
        return broken("unterminated hexadecimal string");
    }

    // Reads pairs of a name and an object until ">>". The entries keep the order of the file, and
    // serialize writes them in that same order. A value is parsed even when its key was seen
    // before, since the position has to get past it.
    Result<Object> read_dict(int depth) {
        m_pos += 2;
        Dict entries;
        for (;;) {
            skip_white();
            if (at_end()) return broken("unterminated dictionary");
            if (m_data[m_pos] == '>') {
                if (m_pos + 1 < m_data.size() && m_data[m_pos + 1] == '>') {
                    m_pos += 2;
                    return Object{std::move(entries)};
                }
                return broken("bad end of dictionary");
            }
            if (m_data[m_pos] != '/') return broken("dictionary key is not a name");
            ++m_pos;
            std::string key = read_name();
            auto value = parse(depth + 1);
            if (!value) return value;
            // A later entry of the same key is ignored, as readers commonly do.
            if (!find(entries, key))
                entries.push_back(DictEntry{std::move(key), std::move(*value)});
        }
    }

    std::string_view m_data;
    std::size_t m_pos;
};

// Where an object is stored.
struct Entry {
    // "unknown" means that no section has spoken of the number, so an older one may still fill it.
    // "free" is an answer: an object deleted by a newer section does not come back from an older
    // one.
    enum class Kind : std::uint8_t { unknown, free, in_file, in_stream };
    Kind kind = Kind::unknown;
    std::uint64_t where = 0;  // offset in the file, or the object stream's number
    std::uint32_t index = 0;  // generation, or index within the object stream
};

// Inflates zlib data piece by piece into a growing string. The z_stream holds memory of its own,
// so each return after a successful inflateInit is preceded by inflateEnd; a new early return
// needs the same.
Result<std::string> inflate_data(std::string_view in) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return broken("zlib could not start");
    std::string out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), UINT32_MAX));
    char buffer[65536];
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        status = inflate(&z, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) break;
        std::size_t produced = sizeof buffer - z.avail_out;
        out.append(buffer, produced);
        if (out.size() > kMaxDecoded) {
            inflateEnd(&z);
            return broken("stream too large");
        }
        // Data that ends without the stream's end reads as far as it goes, as readers do.
        if (status == Z_BUF_ERROR || (produced == 0 && z.avail_in == 0)) break;
    }
    inflateEnd(&z);
    // Z_OK and Z_BUF_ERROR can be left here when the input ran out before the end marker; both
    // count as success, and the caller gets what was decoded up to there.
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)
        return broken("compressed stream is damaged");
    return out;
}

// Undoes the PNG predictors (10 to 15) or the TIFF predictor 2 for 8-bit components.
Result<std::string> unpredict(std::string data, const Dict* parms) {
    // Without parameters, or with predictor 1, the data goes through unchanged.
    if (!parms) return data;
    auto get = [&](std::string_view key, std::int64_t fallback) {
        return integer_of(*parms, key).value_or(fallback);
    };
    std::int64_t predictor = get("Predictor", 1);
    if (predictor == 1) return data;
    std::int64_t colors = get("Colors", 1), bits = get("BitsPerComponent", 8),
                 columns = get("Columns", 1);
    // With 8-bit components a pixel takes as many bytes as it has colors. The bounds also keep the
    // row length, and with it the two row buffers below, at 32 times 16,777,216 bytes at most.
    if (colors < 1 || colors > 32 || bits != 8 || columns < 1 || columns > (1 << 24))
        return broken("unsupported predictor parameters");
    const std::size_t pixel = static_cast<std::size_t>(colors);
    const std::size_t row = pixel * static_cast<std::size_t>(columns);
    if (predictor == 2) {
        // Each byte holds the difference to the same component of the pixel on its left. Working
        // left to right in place means that the left neighbour is already decoded: with one color
        // 10, 5, 5 becomes 10, 15, 20. The first pixel of a row is kept as stored.
        for (std::size_t start = 0; start + row <= data.size(); start += row)
            for (std::size_t i = pixel; i < row; ++i)
                data[start + i] = static_cast<char>(data[start + i] + data[start + i - pixel]);
        return data;
    }
    if (predictor < 10 || predictor > 15) return broken("unsupported predictor");
    std::string out;
    out.reserve(data.size());
    std::vector<unsigned char> previous(row, 0), current(row);
    // Each row is preceded by a byte that names its own filter, so the predictor number itself no
    // longer matters here. With one color and 5 columns a row takes 6 bytes: 13 bytes of data give
    // two rows, and the odd last byte is dropped.
    for (std::size_t start = 0; start + 1 + row <= data.size(); start += row + 1) {
        const int type = static_cast<unsigned char>(data[start]);
        for (std::size_t i = 0; i < row; ++i) {
            const unsigned char x = static_cast<unsigned char>(data[start + 1 + i]);
            // Neighbours outside the image count as 0: to the left of the first pixel by this
            // test, and above the first row because the previous row starts out filled with zeros.
            const int left = i >= pixel ? current[i - pixel] : 0;
            const int up = previous[i];
            const int corner = i >= pixel ? previous[i - pixel] : 0;
            int value = x;
            switch (type) {
                case 0:
                    break;
                case 1:
                    value = x + left;
                    break;
                case 2:
                    value = x + up;
                    break;
                case 3:
                    value = x + (left + up) / 2;
                    break;
                case 4: {
                    // The neighbour closest to left + up - corner is added, and ties go to left,
                    // then up. With left 10, up 20 and corner 15 the estimate is 15, the distances
                    // are 5, 5 and 0, and so the corner is taken: a stored 3 becomes 18.
                    const int p = left + up - corner;
                    const int pa = std::abs(p - left), pb = std::abs(p - up),
                              pc = std::abs(p - corner);
                    value = x + (pa <= pb && pa <= pc ? left : pb <= pc ? up : corner);
                    break;
                }
                default:
                    return broken("bad predictor row");
            }
            // The sums are meant modulo 256, so a stored 250 over an upper byte of 10 gives 260
            // and is kept as 4.
            current[i] = static_cast<unsigned char>(value & 0xFF);
        }
        out.append(reinterpret_cast<const char*>(current.data()), row);
        previous = current;
    }
    return out;
}

}  // namespace

std::optional<std::int64_t> Object::integer() const {
    auto* n = std::get_if<Number>(&value);
    // Goes by the value and not by how it was written, so "4.0" is the integer 4. The bound lies
    // just under 2^53, up to which a double holds every whole number exactly, and it keeps the
    // cast within range.
    if (!n || std::fabs(n->value) > 9e15) return std::nullopt;
    double whole = std::floor(n->value);
    if (whole != n->value) return std::nullopt;
    return static_cast<std::int64_t>(whole);
}

Object number(double value) { return Object{Number{value, std::floor(value) == value}}; }
// The value travels in a double, so it is exact only up to 2^53 in size.
Object integer(std::int64_t value) { return Object{Number{static_cast<double>(value), true}}; }
Object name(std::string text) { return Object{Name{std::move(text)}}; }

// Gives the first entry with the key, or null. The pointer leads into the dictionary itself, so a
// later set or remove_key on the same dictionary can end its validity.
const Object* find(const Dict& dict, std::string_view key) {
    for (const auto& [k, v] : dict)
        if (k == key) return &v;
    return nullptr;
}

// References are not followed: a value written as "7 0 R" reads here as if the entry were absent.
// The section reader depends on this kind of lookup, because it runs before the object table is
// complete.
std::optional<std::int64_t> integer_of(const Dict& dict, std::string_view key) {
    const Object* o = find(dict, key);
    return o ? o->integer() : std::nullopt;
}

// Replaces the value where the key stands, which keeps the order of the entries, and appends the
// key only when it is new. No duplicate key arises this way.
void set(Dict& dict, std::string_view key, Object value) {
    for (auto& [k, v] : dict) {
        if (k == key) {
            v = std::move(value);
            return;
        }
    }
    dict.push_back(DictEntry{std::string(key), std::move(value)});
}

void remove_key(Dict& dict, std::string_view key) {
    std::erase_if(dict, [&](const auto& entry) { return entry.first == key; });
}

std::string format_number(double value) {
    // Such values would round to zero at six decimals, and a negative one would come out as "-0".
    if (std::fabs(value) < 5e-7) return "0";
    char text[64];
    // Fixed notation, because PDF numbers have no exponent form and read_number rejects one. The
    // zeros are then stripped from the end up to the point at most: 0.5 goes from "0.500000" to
    // "0.5", and 100 from "100.000000" to "100." and then to "100" with its own zeros kept.
    std::snprintf(text, sizeof text, "%.6f", value);
    std::string out = text;
    while (out.back() == '0') out.pop_back();
    if (out.back() == '.') out.pop_back();
    return out;
}

namespace {

void write_name(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '/';
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        // Whatever could end the name early or be misread is written as "#" and two digits, which
        // read_name undoes: the name "A B" becomes "/A#20B". The "#" itself has to be among these,
        // or a literal one could read back as an escape.
        if (byte < 0x21 || byte > 0x7E || c == '#' || is_delimiter(c)) {
            out += '#';
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        } else {
            out += c;
        }
    }
}

void write_object(std::string& out, const Object& object) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                out += "null";
            } else if constexpr (std::is_same_v<T, bool>) {
                out += v ? "true" : "false";
            } else if constexpr (std::is_same_v<T, Number>) {
                // The bound keeps the conversion to a 64-bit integer within range; larger values
                // take the decimal path.
                if (v.integer && std::fabs(v.value) < 9e15) {
                    out += std::to_string(static_cast<std::int64_t>(v.value));
                } else {
                    out += format_number(v.value);
                }
            } else if constexpr (std::is_same_v<T, Name>) {
                write_name(out, v.text);
            } else if constexpr (std::is_same_v<T, String>) {
                // Strings are written in hexadecimal whatever they hold, so parentheses,
                // backslashes and line ends need no escaping: "AB" becomes "<4142>".
                out += '<';
                for (char c : v.bytes) {
                    out += kHex[static_cast<unsigned char>(c) >> 4];
                    out += kHex[static_cast<unsigned char>(c) & 0xF];
                }
                out += '>';
            } else if constexpr (std::is_same_v<T, Array>) {
                out += '[';
                for (std::size_t i = 0; i < v.size(); ++i) {
                    if (i) out += ' ';
                    write_object(out, v[i]);
                }
                out += ']';
            } else if constexpr (std::is_same_v<T, Dict>) {
                out += "<<";
                for (const auto& [key, value] : v) {
                    // The space separates the key from a value that may begin with a regular
                    // character, such as a number. None is needed before the next key, since its
                    // "/" ends the value in front of it.
                    write_name(out, key);
                    out += ' ';
                    write_object(out, value);
                }
                out += ">>";
            } else if constexpr (std::is_same_v<T, Ref>) {
                out += std::to_string(v.num) + " " + std::to_string(v.gen) + " R";
            }
        },
        object.value);
}

}  // namespace

std::string serialize(const Object& object) {
    std::string out;
    write_object(out, object);
    return out;
}

// Document holds this through a pointer, so moving a Document leaves the state where it is, and
// references to it and views of its bytes stay valid.
struct Document::State {
    std::string bytes;
    std::vector<Entry> entries;
    Dict trailer;
    bool newest_is_stream = false;
    std::uint64_t newest_offset = 0;
    std::uint32_t size = 0;
    std::uint64_t header = 0;  // where "%PDF-" starts
    // What is added to an offset written in the file to get a position in bytes: 0, or the value
    // of header when offsets count from the header. Entries store offsets as the file writes them,
    // so a change here gives all of them another meaning.
    std::uint64_t shift = 0;
    bool rebuilt = false;
    // Where the objects of the file start, in order, once the sections are read: an object is
    // read no further than where the next one starts, so that no arrangement of offsets makes
    // the reader go over the same bytes again and again.
    std::vector<std::uint64_t> starts;

    // Has to run again whenever the entries or the shift change. While the list is empty,
    // end_of_object answers with the end of the file, which is how objects are read while load is
    // still trying out the sections.
    void index_starts() {
        starts.clear();
        for (const Entry& e : entries)
            if (e.kind == Entry::Kind::in_file) starts.push_back(e.where + shift);
        std::sort(starts.begin(), starts.end());
        starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    }

    // Where the object at `at` ends at the latest: the next object's start, or the file's end.
    std::size_t end_of_object(std::uint64_t at) const {
        // Strictly greater, so that an object's own start is not taken for its end. With starts
        // 15, 80 and 200 the object at 80 ends at 200 at the latest, and the one at 200 at the end
        // of the file.
        auto next = std::upper_bound(starts.begin(), starts.end(), at);
        return next == starts.end() ? bytes.size() : static_cast<std::size_t>(*next);
    }

    // Object streams already read: their decoded data and where each object starts.
    struct ObjectStream {
        std::string data;
        std::vector<std::pair<std::uint32_t, std::size_t>> objects;  // number, offset in data
        std::vector<std::size_t> starts;                             // the offsets, in order
    };
    // Filled by const methods, as is the counter below, and without a lock: two threads reading
    // one Document at the same time need one of their own. The cache has to be emptied whenever
    // the entries are read anew, since it is keyed by object number.
    mutable std::map<std::uint32_t, std::shared_ptr<ObjectStream>> object_streams;
    // How many reads are under way inside one another. A stream whose /Length refers back to that
    // same stream would otherwise recurse until the call stack ran out.
    mutable int resolving = 0;

    std::string_view data() const { return bytes; }

    Entry entry(std::uint32_t num) const { return num < entries.size() ? entries[num] : Entry{}; }

    // Records where `num` is, unless a newer section said so already.
    void note(std::uint64_t num, Entry e) {
        if (num >= kMaxObjects) return;
        // The table grows to the highest number noted, and the numbers skipped on the way stay
        // unknown.
        if (num >= entries.size()) entries.resize(num + 1);
        if (entries[num].kind == Entry::Kind::unknown) entries[num] = e;
    }

    // Reads "num gen obj" and the object after it at the position `at` of the file.
    Result<IndirectObject> read_exactly_at(std::uint64_t at, std::optional<Ref> expected,
                                           const Document& doc) const {
        if (at >= bytes.size()) return broken("object offset past the end of the file");
        // The view is cut at the end but begins at the file's first byte, so positions in the
        // lexer are positions in the file and can be used on bytes directly below.
        Lexer lex(data().substr(0, end_of_object(at)), static_cast<std::size_t>(at));
        // An offset that points at the second digit of "112 0 obj" would otherwise read as object
        // 12.
        if (!word_starts(lex)) return broken("no object at its offset");
        auto num = lex.take_unsigned();
        auto gen = lex.take_unsigned();
        if (!num || !gen || !lex.take_word("obj")) return broken("no object at its offset");
        // Only the number is compared; the generation that a reference asks for plays no part in
        // finding the object.
        if (expected && *num != expected->num)
            return broken("another object at the offset of object " +
                          std::to_string(expected->num));
        auto object = lex.parse();
        if (!object) return std::unexpected(object.error());
        IndirectObject out{std::move(*object), std::nullopt};
        if (out.object.dict() && lex.take_word("stream")) {
            std::size_t start = lex.pos();
            // The line end after "stream" does not belong to the data. CR LF, a lone LF and a lone
            // CR are each skipped once; anything after that is data, even if it is another line
            // end.
            if (start < bytes.size() && bytes[start] == '\r') ++start;
            if (start < bytes.size() && bytes[start] == '\n') ++start;
            // A view into bytes and not a copy, so it must not be used after take_bytes. The body
            // is looked for in the whole file and not just up to the next object's start.
            out.stream = stream_body(*out.object.dict(), start, doc);
        }
        return out;
    }

    // Where an offset of the file may point: as the file counts offsets, then the other way
    // (with bytes before the header).
    std::vector<std::uint64_t> positions(std::uint64_t offset) const {
        if (header == 0) return {offset};
        // The way believed at the moment comes first. With 10 bytes before the header, offset 100
        // is tried at 110 and then 100 when the shift is 10, and at 100 and then 110 when it is 0.
        return {offset + shift, shift ? offset : offset + header};
    }

    // The object at `offset`, read at each of its positions until one holds it.
    Result<IndirectObject> read_at(std::uint64_t offset, std::optional<Ref> expected,
                                   const Document& doc) const {
        Result<IndirectObject> read = broken("no object at its offset");
        for (std::uint64_t at : positions(offset)) {
            read = read_exactly_at(at, expected, doc);
            if (read) break;
        }
        return read;
    }

    // Whether the next word starts a word of the file (not the middle of one).
    bool word_starts(Lexer& lex) const {
        // The white space goes first, because the test is about the word behind it. At position 0
        // there is no character before the word to look at.
        lex.skip_white();
        return lex.pos() == 0 || !is_regular(bytes[lex.pos() - 1]);
    }

    // One cross-reference section: its trailer (a stream's dictionary) and its entries.
    struct Section {
        Dict trailer;
        bool stream = false;
        std::vector<std::pair<std::uint64_t, Entry>> entries;
    };

    // A cross-reference table whose "xref" is at the position `at`.
    Result<Section> table_exactly_at(std::uint64_t at) const {
        if (at >= bytes.size()) return broken("no cross-reference section at its offset");
        Lexer x(data(), static_cast<std::size_t>(at));
        if (!word_starts(x) || !x.take_word("xref"))
            return broken("no cross-reference section at its offset");
        Section out;
        while (x.peek_word() != "trailer") {
            auto start = x.take_unsigned();
            auto count = x.take_unsigned();
            // Both numbers have at most 18 digits, so the sum cannot wrap around before it is
            // compared.
            if (!start || !count || *start + *count > kMaxObjects)
                return broken("bad cross-reference table");
            // An entry such as "0000000000 65535 f" takes 18 characters even without its line end,
            // so 180 remaining bytes hold at most 10 entries. A count beyond that is refused
            // before any entry is read.
            if (*count > (bytes.size() - x.pos()) / 18)
                return broken("cross-reference table runs past the end of the file");
            for (std::uint64_t i = 0; i < *count; ++i) {
                auto where = x.take_unsigned();
                auto gen = x.take_unsigned();
                std::string_view kind = x.peek_word();
                if (!where || !gen || (kind != "n" && kind != "f"))
                    return broken("bad cross-reference entry");
                x.take_word(kind);
                // Entries are numbered on from the first number of their group: a group "5 2"
                // describes objects 5 and 6. An entry in use at offset 0 is recorded as free.
                out.entries.emplace_back(*start + i,
                                         kind == "n" && *where > 0
                                             ? Entry{Entry::Kind::in_file, *where,
                                                     static_cast<std::uint32_t>(*gen & 0xFFFF)}
                                             : Entry{Entry::Kind::free, 0, 0});
            }
        }
        x.take_word("trailer");
        auto trailer = x.parse();
        if (!trailer || !trailer->dict()) return broken("bad trailer");
        out.trailer = std::move(*std::get_if<Dict>(&trailer->value));
        return out;
    }

    // A cross-reference stream whose object is at the position `at`.
    Result<Section> stream_exactly_at(std::uint64_t at, const Document& doc) const {
        // No number is expected, since the offset alone names the section. A /Length given as a
        // reference is looked up in the entries noted so far; when it is not among them it
        // resolves to null, and the body is found by its "endstream" instead.
        auto stream = read_exactly_at(at, std::nullopt, doc);
        if (!stream || !stream->stream || !stream->object.dict())
            return broken("no cross-reference section at its offset");
        const Dict& dict = *stream->object.dict();
        const Object* type = find(dict, "Type");
        if (!type || !type->name() || *type->name() != "XRef")
            return broken("no cross-reference section at its offset");
        auto body = doc.stream_data(*stream);
        if (!body) return std::unexpected(body.error());
        const Object* w = find(dict, "W");
        if (!w || !w->array() || w->array()->size() != 3) return broken("bad /W");
        std::size_t widths[3];
        for (std::size_t i = 0; i < 3; ++i) {
            auto v = (*w->array())[i].integer();
            // A field is collected in 64 bits, so 8 bytes is the widest that fits.
            if (!v || *v < 0 || *v > 8) return broken("bad /W");
            widths[i] = static_cast<std::size_t>(*v);
        }
        const std::size_t width = widths[0] + widths[1] + widths[2];
        if (width == 0) return broken("bad /W");
        auto size = integer_of(dict, "Size");
        if (!size || *size < 0) return broken("bad /Size");
        std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
        if (const Object* index = find(dict, "Index"); index && index->array()) {
            const Array& a = *index->array();
            for (std::size_t i = 0; i + 1 < a.size(); i += 2) {
                auto from = a[i].integer(), count = a[i + 1].integer();
                if (!from || !count || *from < 0 || *count < 0) return broken("bad /Index");
                ranges.emplace_back(*from, *count);
            }
        } else {
            // Without /Index the section covers the numbers from 0 up to /Size.
            ranges.emplace_back(0, *size);
        }
        Section out;
        out.stream = true;
        out.trailer = dict;
        std::size_t pos = 0;
        // Reads a number with its highest byte first and moves on. It checks no bounds; the test
        // of a whole row in the loop below does that for all three fields. With widths 1, 2, 1 the
        // bytes 01 04 D2 00 give kind 1, offset 1234 and generation 0.
        auto field = [&](std::size_t n) {
            std::uint64_t value = 0;
            for (std::size_t k = 0; k < n; ++k)
                value = value << 8 | static_cast<unsigned char>((*body)[pos++]);
            return value;
        };
        for (auto [from, count] : ranges) {
            if (from + count > kMaxObjects) return broken("bad /Index");
            for (std::uint64_t i = 0; i < count; ++i) {
                if (pos + width > body->size()) return broken("cross-reference stream too short");
                // A first field of width 0 means that the kind is left out, and then it is 1, an
                // object in the file.
                const std::uint64_t kind = widths[0] ? field(widths[0]) : 1;
                const std::uint64_t second = field(widths[1]);
                const std::uint64_t third = field(widths[2]);
                // The meaning of the other two fields depends on the kind: offset and generation
                // for 1, object stream number and index for 2. A kind above 2 adds nothing, so the
                // number stays open for an older section.
                if (kind == 1) {
                    out.entries.emplace_back(from + i,
                                             Entry{Entry::Kind::in_file, second,
                                                   static_cast<std::uint32_t>(third & 0xFFFF)});
                } else if (kind == 2) {
                    out.entries.emplace_back(
                        from + i, Entry{Entry::Kind::in_stream, second,
                                        static_cast<std::uint32_t>(
                                            std::min<std::uint64_t>(third, UINT32_MAX))});
                } else if (kind == 0) {
                    out.entries.emplace_back(from + i, Entry{Entry::Kind::free, 0, 0});
                }
            }
        }
        return out;
    }

    // The section `offset` names: the first of its positions that holds a whole one, as a
    // table or as a stream. Nothing of a section that does not read is kept.
    Result<Section> section_at(std::uint64_t offset, const Document& doc) const {
        std::optional<Result<Section>> failure;
        for (std::uint64_t at : positions(offset)) {
            auto section = table_exactly_at(at);
            if (!section) section = stream_exactly_at(at, doc);
            if (section) return section;
            // The first position is the one that the current way of counting names, so its error
            // is the one reported when no position holds a section.
            if (!failure) failure = std::move(section);
        }
        return std::move(*failure);
    }

    // Finds every object by its "num gen obj" in the file (of two with one number, the later
    // holds, as an update's does), the objects of the object streams among them, and the
    // trailer: the last one that names a catalog, else the last cross-reference stream's
    // dictionary that does, else one made for the first catalog found.
    Result<void> rebuild(const Document& doc) {
        // Starts from nothing, because entries, starts and cached streams taken from unusable
        // sections would mislead the reads made further down.
        entries.clear();
        starts.clear();
        trailer.clear();
        object_streams.clear();
        // Offsets count from the header, as readers count them in a file with bytes before it.
        shift = header;
        rebuilt = true;
        const std::string_view d = data();
        for (std::size_t at = d.find("obj"); at != std::string_view::npos;
             at = d.find("obj", at + 3)) {
            if (at + 3 < d.size() && is_regular(d[at + 3])) continue;
            std::size_t p = at;
            // Steps p back over at most 12 digits or white characters and tells whether there were
            // any. Called four times it goes from "obj" over a space, the generation, a space and
            // the number, so for "12 0 obj" p ends on the 1. "endobj" drops out at the first step.
            auto back = [&](bool digits) {
                std::size_t n = 0;
                while (p > 0 && n < 12 &&
                       (digits ? d[p - 1] >= '0' && d[p - 1] <= '9' : is_white(d[p - 1]))) {
                    --p;
                    ++n;
                }
                return n > 0;
            };
            if (!back(false) || !back(true) || !back(false) || !back(true)) continue;
            // Drops a match that begins inside a longer word, which includes a number of more than
            // 12 digits, where the walk back stopped halfway.
            if (p > 0 && is_regular(d[p - 1])) continue;
            Lexer head(d, p);
            auto num = head.take_unsigned();
            auto gen = head.take_unsigned();
            // Anything in front of the header is left out too, since its offset from the header
            // would be negative and wrap around.
            if (!num || !gen || *num >= kMaxObjects || p < header) continue;
            if (*num >= entries.size()) entries.resize(static_cast<std::size_t>(*num) + 1);
            entries[static_cast<std::size_t>(*num)] =
                Entry{Entry::Kind::in_file, p - header, static_cast<std::uint32_t>(*gen & 0xFFFF)};
        }
        index_starts();
        // The objects of object streams, where the file itself has none of that number.
        std::optional<Dict> stream_trailer;
        std::uint64_t stream_trailer_at = 0;
        // Taken before the loop, which adds entries for objects inside streams; those need no
        // visit of their own.
        const std::size_t in_file = entries.size();
        // Only objects that name their kind near their start are read, so that the file is read
        // through about once whatever it holds.
        auto names_near_start = [&](std::uint64_t where, std::string_view what) {
            return d.substr(static_cast<std::size_t>(where), 1024).find(what) !=
                   std::string_view::npos;
        };
        for (std::size_t num = 0; num < in_file; ++num) {
            // A copy and not a reference: the resize further down can move the whole vector while
            // this entry is still in use.
            const Entry e = entries[num];
            if (e.kind != Entry::Kind::in_file) continue;
            if (!names_near_start(e.where + shift, "/ObjStm") &&
                !names_near_start(e.where + shift, "/XRef"))
                continue;
            auto read =
                read_exactly_at(e.where + shift, Ref{static_cast<std::uint32_t>(num), 0}, doc);
            if (!read || !read->stream || !read->object.dict()) continue;
            const Dict& dict = *read->object.dict();
            const Object* type = find(dict, "Type");
            if (!type || !type->name()) continue;
            // The loop goes by object number and not by place, so the offsets are compared to find
            // the dictionary that stands last in the file.
            if (*type->name() == "XRef" && find(dict, "Root") && e.where >= stream_trailer_at) {
                stream_trailer = dict;
                stream_trailer_at = e.where;
            }
            if (*type->name() != "ObjStm") continue;
            auto body = doc.stream_data(*read);
            auto count = integer_of(dict, "N");
            if (!body || !count) continue;
            Lexer header_of(*body, 0);
            // The count comes from the file, but the loop ends as soon as the header runs out of
            // number pairs, so an exaggerated count costs nothing.
            for (std::int64_t i = 0; i < *count; ++i) {
                auto inner = header_of.take_unsigned();
                if (!inner || !header_of.take_unsigned()) break;
                if (*inner >= kMaxObjects) continue;
                if (*inner >= entries.size()) entries.resize(static_cast<std::size_t>(*inner) + 1);
                Entry& slot = entries[static_cast<std::size_t>(*inner)];
                if (slot.kind == Entry::Kind::unknown)
                    slot = Entry{Entry::Kind::in_stream, num, static_cast<std::uint32_t>(i)};
            }
        }
        size = static_cast<std::uint32_t>(entries.size());
        int tried = 0;
        // Searches backwards through at most 16 occurrences of the word. The test for a position
        // above 0 comes before the step that subtracts 1 from it, which would wrap around at 0.
        for (std::size_t at = d.rfind("trailer");
             at != std::string_view::npos && at > 0 && ++tried <= 16;
             at = d.rfind("trailer", at - 1)) {
            Lexer after(d, at + 7);
            auto dict = after.parse();
            if (dict && dict->dict() && find(*dict->dict(), "Root")) {
                trailer = *dict->dict();
                return {};
            }
        }
        if (stream_trailer) {
            trailer = std::move(*stream_trailer);
            return {};
        }
        for (std::size_t num = 0; num < entries.size(); ++num) {
            if (entries[num].kind == Entry::Kind::unknown) continue;
            if (entries[num].kind == Entry::Kind::in_file &&
                !names_near_start(entries[num].where + shift, "/Catalog"))
                continue;
            // Goes through the ordinary lookup, which works at this point because the entries and
            // starts are in place. Objects in object streams are read without the search for the
            // name, since their text exists only after decoding.
            auto read = doc.object(Ref{static_cast<std::uint32_t>(num), entries[num].index});
            const Dict* dict = read ? read->object.dict() : nullptr;
            const Object* type = dict ? find(*dict, "Type") : nullptr;
            if (type && type->name() && *type->name() == "Catalog") {
                // For an object in an object stream the index is its place in that stream and not
                // a generation, and its generation is 0.
                trailer = Dict{{"Root", Object{Ref{static_cast<std::uint32_t>(num),
                                                   entries[num].kind == Entry::Kind::in_file
                                                       ? entries[num].index
                                                       : 0}}}};
                return {};
            }
        }
        return broken("the document has no catalog");
    }

    // The stream's data from `start`: /Length bytes when "endstream" follows them, else up to
    // the next "endstream".
    std::string_view stream_body(const Dict& dict, std::size_t start, const Document& doc) const {
        std::optional<std::int64_t> length;
        if (const Object* l = find(dict, "Length")) {
            if (l->ref()) {
                // At the limit the length just stays unknown, and the search for "endstream" below
                // takes over, so the stream can still be read.
                if (resolving < kMaxResolveChain) {
                    ++resolving;
                    auto value = doc.resolve(*l);
                    --resolving;
                    if (value) length = value->integer();
                }
            } else {
                length = l->integer();
            }
        }
        // The comparison is made against what remains after start, so nothing can overflow. A
        // stated length counts only when "endstream" really follows, with white space allowed in
        // between.
        if (length && *length >= 0 && static_cast<std::uint64_t>(*length) <= bytes.size() - start) {
            Lexer after(data(), start + static_cast<std::size_t>(*length));
            if (after.take_word("endstream"))
                return data().substr(start, static_cast<std::size_t>(*length));
        }
        std::size_t end = data().find("endstream", start);
        if (end == std::string_view::npos) end = bytes.size();
        std::size_t stop = end;
        // Takes off one line end, since it usually belongs to the keyword and not to the data:
        // "ET\r\nendstream" gives "ET". The order matters, as the LF stands behind the CR.
        if (stop > start && bytes[stop - 1] == '\n') --stop;
        if (stop > start && bytes[stop - 1] == '\r') --stop;
        return data().substr(start, stop - start);
    }
};

Document::Document(std::unique_ptr<State> state) : m_state(std::move(state)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
// Defined here, with the moves, because unique_ptr can destroy a State only where that type is
// complete.
Document::~Document() = default;

const Dict& Document::trailer() const { return m_state->trailer; }
bool Document::newest_section_is_stream() const { return m_state->newest_is_stream; }
bool Document::rebuilt() const { return m_state->rebuilt; }

// Ascending by number, without free or unknown ones. Offsets are given as the file counts them, so
// a section written from this list needs no conversion as long as its new offsets leave out
// offset_shift() too.
std::vector<Location> Document::locations() const {
    std::vector<Location> out;
    for (std::size_t num = 0; num < m_state->entries.size(); ++num) {
        const Entry& e = m_state->entries[num];
        if (e.kind == Entry::Kind::in_file || e.kind == Entry::Kind::in_stream)
            out.push_back({static_cast<std::uint32_t>(num), e.kind == Entry::Kind::in_stream,
                           e.where, e.index});
    }
    return out;
}
// The number after "startxref" as it stands in the file, or 0 when none was found. It suits a
// /Prev entry only when the document was not rebuilt.
std::uint64_t Document::newest_section_offset() const { return m_state->newest_offset; }
std::uint32_t Document::size() const { return m_state->size; }
std::uint64_t Document::offset_shift() const { return m_state->shift; }
std::string_view Document::bytes() const { return m_state->bytes; }
// Callable only on a Document given up with std::move. It ends every view of the bytes and leaves
// nothing to read objects from, so whatever is needed from the document has to be fetched first.
// Moving avoids a second copy of a large file.
std::string Document::take_bytes() && {
    m_state->object_streams.clear();
    return std::move(m_state->bytes);
}

// The generation under which a replacement for the object has to be written. The index field holds
// one only for objects in the file; for all others the answer is 0.
std::uint32_t Document::generation(std::uint32_t num) const {
    Entry e = m_state->entry(num);
    return e.kind == Entry::Kind::in_file ? e.index : 0;
}

Result<std::string> Document::stream_data(const IndirectObject& stream) const {
    const Dict* dict = stream.object.dict();
    if (!dict || !stream.stream) return broken("not a stream");
    const Object* filter = find(*dict, "Filter");
    // Holds the resolved value for as long as filter points to it.
    Object resolved_filter;
    if (filter && filter->ref()) {
        auto r = resolve(*filter);
        if (!r) return std::unexpected(r.error());
        resolved_filter = std::move(*r);
        filter = &resolved_filter;
    }
    // A single name and an array of names become one list, so the loop below handles both. The
    // filters run in the order listed, each on the output of the one before; with an empty list
    // the raw bytes are returned.
    std::vector<std::string> filters;
    if (filter) {
        if (auto* n = filter->name()) {
            filters.push_back(*n);
        } else if (auto* a = filter->array()) {
            for (const auto& f : *a) {
                if (!f.name()) return broken("bad stream filter");
                filters.push_back(*f.name());
            }
        } else if (!filter->is_null()) {
            return broken("bad stream filter");
        }
    }
    const Object* parms = find(*dict, "DecodeParms");
    std::string data(*stream.stream);
    for (std::size_t i = 0; i < filters.size(); ++i) {
        if (filters[i] != "FlateDecode" && filters[i] != "Fl")
            return broken("unsupported stream filter " + filters[i]);
        auto inflated = inflate_data(data);
        if (!inflated) return inflated;
        const Dict* p = nullptr;
        if (parms) {
            if (parms->dict()) p = parms->dict();
            // An array of parameters is matched to the filters by position, and an item that is
            // not a dictionary, such as null, means none for that filter.
            if (auto* a = parms->array(); a && i < a->size()) p = (*a)[i].dict();
        }
        auto plain = unpredict(std::move(*inflated), p);
        if (!plain) return plain;
        data = std::move(*plain);
    }
    return data;
}

Result<IndirectObject> Document::object(Ref ref) const {
    const State& s = *m_state;
    Entry e = s.entry(ref.num);
    if (e.kind == Entry::Kind::in_file) {
        return s.read_at(e.where, ref, *this);
    }
    if (e.kind != Entry::Kind::in_stream) return IndirectObject{};  // a missing object is null

    if (e.where > UINT32_MAX) return broken("bad object stream number");
    const auto stream_num = static_cast<std::uint32_t>(e.where);
    std::shared_ptr<State::ObjectStream> os;
    if (auto it = s.object_streams.find(stream_num); it != s.object_streams.end()) {
        os = it->second;
    } else {
        if (s.resolving >= kMaxResolveChain) return broken("object streams refer to each other");
        Entry se = s.entry(stream_num);
        // The object stream itself must lie directly in the file. This rules out one object stream
        // stored in another, and so a pair that contain each other.
        if (se.kind != Entry::Kind::in_file) return broken("object stream is missing");
        ++s.resolving;
        auto stream = s.read_at(se.where, Ref{stream_num, se.index}, *this);
        Result<std::string> data =
            stream ? stream_data(*stream) : Result<std::string>(std::unexpected(stream.error()));
        --s.resolving;
        if (!data) return std::unexpected(data.error());
        const Dict& dict = *stream->object.dict();
        const std::int64_t count = integer_of(dict, "N").value_or(-1),
                           first = integer_of(dict, "First").value_or(-1);
        // The two values become an offset and a loop limit, so they are checked against the
        // decoded size before they are converted to unsigned types.
        if (count < 0 || first < 0 || static_cast<std::uint64_t>(first) > data->size() ||
            static_cast<std::uint64_t>(count) > data->size())
            return broken("bad object stream");
        os = std::make_shared<State::ObjectStream>();
        os->data = std::move(*data);
        Lexer header(os->data, 0);
        for (std::int64_t i = 0; i < count; ++i) {
            auto num = header.take_unsigned();
            auto offset = header.take_unsigned();
            if (!num || !offset || *num > UINT32_MAX) return broken("bad object stream header");
            // Offsets in the header count from /First. With /First 20 the header "11 0 12 35" puts
            // object 11 at 20 and object 12 at 55.
            os->objects.emplace_back(
                static_cast<std::uint32_t>(*num),
                static_cast<std::size_t>(first) + static_cast<std::size_t>(*offset));
        }
        for (const auto& [num, offset] : os->objects) os->starts.push_back(offset);
        std::sort(os->starts.begin(), os->starts.end());
        // Stored only once the header has been read in full, so a damaged stream leaves no
        // half-filled entry and fails again the next time.
        s.object_streams[stream_num] = os;
    }
    if (e.index >= os->objects.size() || os->objects[e.index].first != ref.num) {
        // The index is a hint; the stream's own list says where each object is.
        auto it = std::find_if(os->objects.begin(), os->objects.end(),
                               [&](const auto& o) { return o.first == ref.num; });
        if (it == os->objects.end()) return broken("object not in its object stream");
        e.index = static_cast<std::uint32_t>(it - os->objects.begin());
    }
    std::size_t at = os->objects[e.index].second;
    if (at >= os->data.size()) return broken("object offset past the end of its object stream");
    // As in the file, an object is read no further than where the next one starts.
    auto next = std::upper_bound(os->starts.begin(), os->starts.end(), at);
    Lexer lex(
        std::string_view(os->data).substr(0, next == os->starts.end() ? os->data.size() : *next),
        at);
    auto object = lex.parse();
    if (!object) return std::unexpected(object.error());
    return IndirectObject{std::move(*object), std::nullopt};
}

// Returns a copy, so the result does not depend on the caller's object. A value that is not a
// reference comes back as it is, and a reference to a missing object gives null and not an error.
Result<Object> Document::resolve(const Object& object) const {
    const Object* current = &object;
    Object held;
    for (int i = 0; i < kMaxResolveChain; ++i) {
        const Ref* ref = current->ref();
        if (!ref) return *current;
        auto read = this->object(*ref);
        if (!read) return std::unexpected(read.error());
        // From the second round on, ref points into held. Its value has already been handed to
        // object(), so held can be overwritten now, and ref is not used again.
        held = std::move(read->object);
        current = &held;
    }
    return broken("references refer to each other");
}

Result<Document> Document::load(std::string bytes) {
    auto state = std::make_unique<State>();
    state->bytes = std::move(bytes);
    std::string_view data = state->data();
    std::size_t header = data.substr(0, 1024).find("%PDF-");
    if (header == std::string_view::npos) return broken("not a PDF document");
    state->header = header;
    // The state moves into the document by pointer, so data and the reference below stay valid.
    // The document has to exist already, because the section readers call its methods while the
    // tables are still being filled.
    Document doc(std::move(state));
    State& s = *doc.m_state;

    std::size_t tail = data.size() > 2048 ? data.size() - 2048 : 0;
    // The last occurrence is the one that counts, as each update appends its own. It must lie in
    // the last 2048 bytes; the number is read right behind the 9 letters of the word.
    std::size_t at = data.rfind("startxref");
    std::optional<std::uint64_t> newest;
    if (at != std::string_view::npos && at >= tail) {
        Lexer lex(data, at + 9);
        newest = lex.take_unsigned();
    }
    s.newest_offset = newest.value_or(0);

    // Reads every cross-reference section, the newest first, with offsets counted `s.shift`
    // bytes into the file.
    auto read_sections = [&]() -> Result<void> {
        // Can run twice with different shifts, so all that an earlier pass filled in is dropped,
        // the cached object streams included.
        s.entries.clear();
        s.trailer.clear();
        s.size = 0;
        s.object_streams.clear();
        if (!newest) return broken("no startxref");
        std::set<std::uint64_t> seen;
        std::vector<std::uint64_t> pending{*newest};
        bool first = true;
        int sections = 0;
        while (!pending.empty()) {
            std::uint64_t offset = pending.back();
            pending.pop_back();
            // An offset met before is skipped, so /Prev entries that form a circle end the walk
            // without an error.
            if (!seen.insert(offset).second) continue;
            if (++sections > kMaxSections) return broken("too many cross-reference sections");
            auto section = s.section_at(offset, doc);
            if (!section) return std::unexpected(section.error());
            for (const auto& [num, entry] : section->entries) s.note(num, entry);
            const Dict* trailer = &section->trailer;
            // The newest section supplies the trailer, and with it the catalog that is in force.
            // Older trailers add only their /Size and the links to further sections.
            if (first) {
                s.trailer = *trailer;
                s.newest_is_stream = section->stream;
                first = false;
            }
            if (auto size = integer_of(*trailer, "Size");
                size && *size > 0 && static_cast<std::uint64_t>(*size) <= kMaxObjects) {
                s.size = std::max(s.size, static_cast<std::uint32_t>(*size));
            }
            // Older sections: /Prev, and the stream of a hybrid file, which comes before it.
            if (auto prev = integer_of(*trailer, "Prev"); prev && *prev >= 0)
                pending.push_back(static_cast<std::uint64_t>(*prev));
            if (auto stm = integer_of(*trailer, "XRefStm"); stm && *stm >= 0)
                pending.push_back(static_cast<std::uint64_t>(*stm));
        }
        // New objects are numbered from this value upward, so it has to lie above every number in
        // the table even when /Size says less.
        s.size = std::max<std::uint32_t>(s.size, static_cast<std::uint32_t>(s.entries.size()));
        return {};
    };
    // How many objects are where the sections say, among the first of them.
    auto objects_in_place = [&](int* looked_at = nullptr) {
        int count = 0, looked = 0;
        for (std::size_t num = 0; num < s.entries.size() && looked < 2000; ++num) {
            const Entry& e = s.entries[num];
            if (e.kind != Entry::Kind::in_file) continue;
            ++looked;
            // Counted as looked at but not as found, so an offset past the end makes the two
            // counts differ and the sections unusable.
            if (e.where + s.shift >= data.size()) continue;
            Lexer object(data, static_cast<std::size_t>(e.where + s.shift));
            auto found = object.take_unsigned();
            if (found && *found == num && object.take_unsigned() && object.take_word("obj"))
                ++count;
        }
        if (looked_at) *looked_at = looked;
        return count;
    };
    auto read = read_sections();
    // With bytes before the header, offsets count from the file's start or from the header:
    // the way under which more objects are where the file says holds.
    if (header > 0) {
        // A pass that failed counts as -1, so one that reads wins even with no object in place, 0
        // against -1. On a tie the offsets from the file's start are kept.
        const int plain = read ? objects_in_place() : -1;
        State kept;
        kept.entries = std::move(s.entries);
        kept.trailer = std::move(s.trailer);
        kept.size = s.size;
        kept.newest_is_stream = s.newest_is_stream;
        s.shift = header;
        auto shifted = read_sections();
        const int from_header = shifted ? objects_in_place() : -1;
        if (from_header > plain) {
            read = std::move(shifted);
        } else {
            s.shift = 0;
            s.entries = std::move(kept.entries);
            s.trailer = std::move(kept.trailer);
            s.size = kept.size;
            s.newest_is_stream = kept.newest_is_stream;
            // The second pass may have cached object streams under the shift that was just
            // rejected.
            s.object_streams.clear();
        }
    }
    // Sections that do not read, that lead to no catalog or to objects elsewhere than they
    // say are of no use: the objects are found by reading the file through.
    auto usable = [&]() {
        // The order matters: the root is looked up only after it is known to exist, and the tables
        // are consulted only when the sections were read.
        if (!read || !find(s.trailer, "Root")) return false;
        auto root = doc.resolve(*find(s.trailer, "Root"));
        const Object* pages = root && root->dict() ? find(*root->dict(), "Pages") : nullptr;
        auto tree = pages ? doc.resolve(*pages) : Result<Object>(broken(""));
        if (!tree || !tree->dict()) return false;
        int looked = 0;
        // One object out of place among those looked at is enough to give up the sections. A file
        // that keeps no objects directly compares 0 with 0 and passes.
        return objects_in_place(&looked) == looked;
    };
    if (!usable()) {
        if (auto rebuilt = s.rebuild(doc); !rebuilt) {
            // When both ways fail, the error of the sections is reported if there was one, as it
            // came first; otherwise that of the scan.
            if (!read) return std::unexpected(read.error());
            return std::unexpected(rebuilt.error());
        }
    }
    // Tested only now because the trailer may come from the sections or from the scan. Callers
    // recognise this case by comparing the text, so it has to be passed on unchanged.
    if (find(s.trailer, "Encrypt")) return broken(std::string(kEncryptedDocument));
    if (!find(s.trailer, "Root")) return broken("the document has no catalog");
    // The entries and the shift are final here, so the limits on how far an object is read can be
    // set for all later calls.
    s.index_starts();
    return doc;
}

namespace {

std::optional<Box> read_box(const Document& doc, const Object* object) {
    if (!object) return std::nullopt;
    auto resolved = doc.resolve(*object);
    if (!resolved || !resolved->array() || resolved->array()->size() != 4) return std::nullopt;
    double v[4];
    for (std::size_t i = 0; i < 4; ++i) {
        auto item = doc.resolve((*resolved->array())[i]);
        auto n = item ? item->number() : std::nullopt;
        if (!n || !std::isfinite(*n) || std::fabs(*n) > 1e7) return std::nullopt;
        v[i] = *n;
    }
    // The corners may be given in any order: "612 792 0 0" becomes the box from 0, 0 to 612, 792,
    // so width and height are not negative.
    Box box{std::min(v[0], v[2]), std::min(v[1], v[3]), std::max(v[0], v[2]), std::max(v[1], v[3])};
    return box;
}

}  // namespace

Result<std::vector<Page>> Document::pages() const {
    // The entry can be dereferenced without a test because load refuses a document whose trailer
    // has none.
    auto root = resolve(*find(trailer(), "Root"));
    if (!root || !root->dict()) return broken("the document has no catalog");
    const Object* tree = find(*root->dict(), "Pages");
    if (!tree || !tree->ref()) return broken("the document has no page tree");

    // Copies of the inheritable entries, so that they outlive the node they came from.
    struct Inherited {
        std::optional<Object> media, crop, rotate;
    };
    struct Pending {
        Ref ref;
        int depth;
        Inherited inherited;
    };
    std::vector<Page> pages;
    std::set<Ref> visited;
    // The tree is walked with a list of its own and not by recursion, so the depth of the file's
    // tree does not use up the call stack.
    std::vector<Pending> stack{{*tree->ref(), 0, {}}};
    while (!stack.empty()) {
        Pending node = std::move(stack.back());
        stack.pop_back();
        // Each node may be reached once, so besides a true loop a page that is listed twice in the
        // tree ends the walk with this error too.
        if (!visited.insert(node.ref).second) return broken("the page tree has a loop");
        if (node.depth > kMaxTreeDepth) return broken("the page tree is too deep");
        auto read = object(node.ref);
        if (!read) return std::unexpected(read.error());
        if (!read->object.dict()) return broken("a page is not a dictionary");
        Dict dict = std::move(*std::get_if<Dict>(&read->object.value));
        Inherited here = std::move(node.inherited);
        // An entry of the node itself replaces the one handed down, and the result is passed on to
        // its children.
        if (const Object* o = find(dict, "MediaBox")) here.media = *o;
        if (const Object* o = find(dict, "CropBox")) here.crop = *o;
        if (const Object* o = find(dict, "Rotate")) here.rotate = *o;

        const Object* type = find(dict, "Type");
        const Object* kids = find(dict, "Kids");
        // A node with /Kids counts as a branch unless its type says "Page", so a branch with a
        // missing or odd type still leads to its pages.
        const bool is_tree = (type && type->name() && *type->name() == "Pages") ||
                             (kids && (!type || !type->name() || *type->name() != "Page"));
        if (is_tree) {
            if (!kids) continue;
            auto list = resolve(*kids);
            if (!list || !list->array()) return broken("bad /Kids");
            // Checked before the children are pushed, so a huge /Kids array cannot blow up the
            // list of waiting nodes.
            if (stack.size() + list->array()->size() > kMaxPages) return broken("too many pages");
            // Pushed last to first, so that pages come out in order.
            for (auto it = list->array()->rbegin(); it != list->array()->rend(); ++it) {
                if (!it->ref()) return broken("a page is not an indirect object");
                stack.push_back({*it->ref(), node.depth + 1, here});
            }
            continue;
        }
        if (pages.size() >= kMaxPages) return broken("too many pages");
        Page page;
        page.ref = node.ref;
        auto box_of = [&](const std::optional<Object>& o) {
            return o ? read_box(*this, &*o) : std::nullopt;
        };
        // 612 by 792 points is US Letter, 8.5 by 11 inches. It also stands in for a box without
        // area, since later scaling divides by the width and height.
        page.media = box_of(here.media).value_or(Box{0, 0, 612, 792});
        if (page.media.width() <= 0 || page.media.height() <= 0) page.media = Box{0, 0, 612, 792};
        page.visible = page.media;
        if (auto crop = box_of(here.crop)) {
            // Only the part of the crop box inside the media box can show. Media 0 0 612 792 with
            // crop -10 20 600 800 gives 0 20 600 792; if the two do not overlap, the media box
            // stays in force.
            Box clipped{std::max(crop->x0, page.media.x0), std::max(crop->y0, page.media.y0),
                        std::min(crop->x1, page.media.x1), std::min(crop->y1, page.media.y1)};
            if (clipped.width() > 0 && clipped.height() > 0) page.visible = clipped;
        }
        if (here.rotate) {
            auto r = resolve(*here.rotate);
            auto degrees = r ? r->integer() : std::nullopt;
            // The double remainder brings negative angles into range: -90 gives 270, and 450 gives
            // 90. An angle that is not a multiple of 90 leaves the field at its default.
            if (degrees && *degrees % 90 == 0)
                page.rotate = static_cast<int>(((*degrees % 360) + 360) % 360);
        }
        if (const Object* uu = find(dict, "UserUnit")) {
            auto value = resolve(*uu);
            auto n = value ? value->number() : std::nullopt;
            // Has to be above 0, because the page size on paper is divided by it.
            if (n && *n > 0 && *n < 1e4) page.user_unit = *n;
        }
        // Holds the page's own entries only. Boxes and rotation inherited from the tree are found
        // in the fields above and not in this dictionary, so whoever rewrites the page has to set
        // them from there.
        page.dict = std::move(dict);
        pages.push_back(std::move(page));
    }
    return pages;
}

}  // namespace merivane::pdf
