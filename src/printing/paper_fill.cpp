#include "printing/paper_fill.hpp"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <system_error>

#include "platform/files.hpp"
#include "printing/pdf_document.hpp"

namespace merivane {
namespace {

using namespace pdf;

constexpr double kPointsPerMm = 72.0 / 25.4;

// Old page coordinates to new ones: a uniform scale, then a shift.
struct Transform {
    double scale = 1, dx = 0, dy = 0;
    double x(double v) const { return scale * v + dx; }
    double y(double v) const { return scale * v + dy; }
};

Object box_object(double x0, double y0, double x1, double y1) {
    return Object{Array{number(x0), number(y0), number(x1), number(y1)}};
}

// The numbers of a flat array, or nothing when an element is not a number.
std::optional<std::vector<double>> numbers(const Document& doc, const Object& object) {
    auto resolved = doc.resolve(object);
    if (!resolved || !resolved->array()) return std::nullopt;
    std::vector<double> out;
    for (const Object& item : *resolved->array()) {
        auto value = doc.resolve(item);
        auto n = value ? value->number() : std::nullopt;
        if (!n) return std::nullopt;
        out.push_back(*n);
    }
    return out;
}

Object point_list(const std::vector<double>& values, const Transform& t) {
    Array out;
    for (std::size_t i = 0; i < values.size(); ++i)
        out.push_back(number(i % 2 == 0 ? t.x(values[i]) : t.y(values[i])));
    return Object{std::move(out)};
}

// An annotation dictionary with its place on the page moved as the page's content moves: its
// rectangle (into which its appearance is drawn) and the points that viewers draw from when
// it has no appearance.
Dict moved_annotation(const Document& doc, Dict annotation, const Transform& t) {
    if (const Object* rect = find(annotation, "Rect")) {
        if (auto v = numbers(doc, *rect); v && v->size() == 4) {
            set(annotation, "Rect",
                box_object(t.x(std::min((*v)[0], (*v)[2])), t.y(std::min((*v)[1], (*v)[3])),
                           t.x(std::max((*v)[0], (*v)[2])), t.y(std::max((*v)[1], (*v)[3]))));
        }
    }
    for (const char* key : {"QuadPoints", "Vertices", "L", "CL"}) {
        if (const Object* points = find(annotation, key)) {
            if (auto v = numbers(doc, *points); v && v->size() % 2 == 0)
                set(annotation, key, point_list(*v, t));
        }
    }
    if (const Object* ink = find(annotation, "InkList")) {
        if (auto list = doc.resolve(*ink); list && list->array()) {
            Array paths;
            bool whole = true;
            for (const Object& path : *list->array()) {
                auto v = numbers(doc, path);
                if (!v || v->size() % 2 != 0) {
                    whole = false;
                    break;
                }
                paths.push_back(point_list(*v, t));
            }
            if (whole) set(annotation, "InkList", Object{std::move(paths)});
        }
    }
    if (const Object* rd = find(annotation, "RD")) {
        if (auto v = numbers(doc, *rd); v && v->size() == 4) {
            Array scaled;
            for (double d : *v) scaled.push_back(number(d * t.scale));
            set(annotation, "RD", Object{std::move(scaled)});
        }
    }
    return annotation;
}

// Whether an annotation shows on paper: its Print flag set and its Hidden flag not.
bool prints(const Document& doc, const Dict& annotation) {
    const Object* flags = find(annotation, "F");
    if (!flags) return false;
    auto value = doc.resolve(*flags);
    auto bits = value ? value->integer() : std::nullopt;
    return bits && (*bits & 4) && !(*bits & 2);
}

// What the update writes: objects that replace the document's and new ones.
struct Update {
    struct Written {
        Ref ref;
        std::string body;  // "obj" to "endobj", exclusive
    };
    std::vector<Written> objects;
    std::uint32_t next;

    explicit Update(std::uint32_t size) : next(std::max<std::uint32_t>(size, 1)) {}

    Ref add_stream(std::string data) {
        Ref ref{next++, 0};
        objects.push_back({ref, "<</Length " + std::to_string(data.size()) + ">>\nstream\n" + data +
                                    "\nendstream"});
        return ref;
    }
    void replace(Ref ref, const Object& object) { objects.push_back({ref, serialize(object)}); }
};

// One entry of a cross-reference section: free (0), at an offset with its generation (1), or
// in an object stream at an index (2).
struct Row {
    std::uint32_t num = 0;
    int type = 1;
    std::uint64_t field = 0;  // the offset, or the object stream's number
    std::uint32_t index = 0;  // the generation, or the index in the object stream
};

// Rows in order of their numbers, by runs of consecutive numbers: each run's first number and
// its length.
std::vector<std::pair<std::uint32_t, std::size_t>> runs(const std::vector<Row>& rows) {
    std::vector<std::pair<std::uint32_t, std::size_t>> out;
    for (std::size_t i = 0; i < rows.size();) {
        std::size_t j = i + 1;
        while (j < rows.size() && rows[j].num == rows[j - 1].num + 1) ++j;
        out.emplace_back(rows[i].num, j - i);
        i = j;
    }
    return out;
}

// A cross-reference table of rows of types 0 and 1.
std::string cross_reference_table(const std::vector<Row>& rows) {
    std::string out = "xref\n";
    std::size_t at = 0;
    for (auto [first, count] : runs(rows)) {
        out += std::to_string(first) + " " + std::to_string(count) + "\n";
        for (std::size_t k = 0; k < count; ++k, ++at) {
            char line[32];
            std::snprintf(line, sizeof line, "%010" PRIu64 " %05u %c \n", rows[at].field,
                          static_cast<unsigned>(rows[at].index & 0xFFFF),
                          rows[at].type == 0 ? 'f' : 'n');
            out += line;
        }
    }
    return out;
}

// A cross-reference stream's data and /Index for the rows, fields of 1, 8 and 2 bytes.
std::pair<std::string, Array> cross_reference_stream(const std::vector<Row>& rows) {
    std::string data;
    Array index;
    for (auto [first, count] : runs(rows)) {
        index.push_back(integer(first));
        index.push_back(integer(static_cast<std::int64_t>(count)));
    }
    for (const Row& row : rows) {
        data += static_cast<char>(row.type);
        for (int shift = 56; shift >= 0; shift -= 8)
            data += static_cast<char>((row.field >> shift) & 0xFF);
        const std::uint32_t last = std::min<std::uint32_t>(row.index, 0xFFFF);
        data += static_cast<char>((last >> 8) & 0xFF);
        data += static_cast<char>(last & 0xFF);
    }
    return {std::move(data), std::move(index)};
}

// The page's size on the paper as the update writes it, in its own unrotated user space.
struct Placed {
    double width = 0, height = 0;
    Transform transform;
};

Placed place(const Page& page, const FillPaper& paper) {
    const double short_side = std::min(paper.width_mm, paper.height_mm) * kPointsPerMm;
    const double long_side = std::max(paper.width_mm, paper.height_mm) * kPointsPerMm;
    const double vw = page.visible.width(), vh = page.visible.height();
    const bool quarter = page.rotate % 180 != 0;
    // The page as it shows, turned by its /Rotate.
    const double shown_w = quarter ? vh : vw, shown_h = quarter ? vw : vh;
    const bool landscape = paper.turn == PaperTurn::landscape ||
                           (paper.turn == PaperTurn::as_page && shown_w > shown_h);
    const double paper_w = landscape ? long_side : short_side;
    const double paper_h = landscape ? short_side : long_side;
    Placed out;
    out.width = (quarter ? paper_h : paper_w) / page.user_unit;
    out.height = (quarter ? paper_w : paper_h) / page.user_unit;
    const double scale = std::max(out.width / vw, out.height / vh);
    out.transform = {scale, (out.width - scale * vw) / 2 - scale * page.visible.x0,
                     (out.height - scale * vh) / 2 - scale * page.visible.y0};
    return out;
}

// The page's content streams, in order.
Result<Array> contents_of(const Document& doc, const Page& page) {
    const Object* contents = find(page.dict, "Contents");
    if (!contents || contents->is_null()) return Array{};
    if (const Array* direct = contents->array()) return *direct;
    if (const Ref* ref = contents->ref()) {
        auto read = doc.object(*ref);
        if (!read) return std::unexpected(read.error());
        if (read->stream) return Array{*contents};
        if (const Array* list = read->object.array()) return *list;
        if (read->object.is_null()) return Array{};
    }
    return fail("bad page contents");
}

Error unreadable(const Error& e) {
    if (e.text == kEncryptedDocument) return Error{"文档已加密，无法缩放到纸张"};
    return Error{"文档结构无法读取 (" + e.text + ")"};
}

}  // namespace

FillPaper fill_paper_for(const PrintOptions& options, double width_mm, double height_mm) {
    FillPaper paper{width_mm, height_mm, PaperTurn::as_page};
    if (options.orientation)
        paper.turn = asks_landscape(options) ? PaperTurn::landscape : PaperTurn::portrait;
    return paper;
}

Result<std::string> fill_pages_to_paper(std::string pdf, const FillPaper& paper) {
    if (!(paper.width_mm > 0 && paper.height_mm > 0 && std::isfinite(paper.width_mm) &&
          std::isfinite(paper.height_mm)))
        return fail("纸张尺寸无效");
    auto loaded = Document::load(std::move(pdf));
    if (!loaded) return std::unexpected(unreadable(loaded.error()));
    const Document& doc = *loaded;
    auto pages = doc.pages();
    if (!pages) return std::unexpected(unreadable(pages.error()));
    if (pages->empty()) return fail("文档没有页面");

    Update update(doc.size());
    // Each stream of the content ends with a line break, so that tokens never run together
    // where a reader joins the streams without one.
    const Ref restore = update.add_stream("\nQ\n");
    // Where each annotation of the document was moved, and for which page.
    struct Moved {
        std::size_t page;
        Transform transform;
    };
    std::map<Ref, Moved> annotation_page;
    // A page listed as an annotation too stays a page.
    std::set<std::uint32_t> page_objects;
    for (const Page& page : *pages) page_objects.insert(page.ref.num);
    std::vector<Placed> placed;
    for (std::size_t index = 0; index < pages->size(); ++index) {
        const Page& page = (*pages)[index];
        const Placed p = place(page, paper);
        placed.push_back(p);
        const Transform& t = p.transform;
        // The content is drawn scaled onto the new page and clipped to what showed before.
        const Ref setup = update.add_stream(
            "q " + format_number(t.scale) + " 0 0 " + format_number(t.scale) + " " +
            format_number(t.dx) + " " + format_number(t.dy) + " cm " +
            format_number(page.visible.x0) + " " + format_number(page.visible.y0) + " " +
            format_number(page.visible.width()) + " " + format_number(page.visible.height()) +
            " re W n\n");
        auto contents = contents_of(doc, page);
        if (!contents) return std::unexpected(unreadable(contents.error()));
        Array streams{Object{setup}};
        streams.insert(streams.end(), std::make_move_iterator(contents->begin()),
                       std::make_move_iterator(contents->end()));
        streams.push_back(Object{restore});

        Dict dict = page.dict;
        set(dict, "MediaBox", box_object(0, 0, p.width, p.height));
        set(dict, "CropBox", box_object(0, 0, p.width, p.height));
        for (const char* box : {"BleedBox", "TrimBox", "ArtBox"}) remove_key(dict, box);
        set(dict, "Rotate", integer(page.rotate));
        set(dict, "Contents", Object{std::move(streams)});

        if (const Object* annots = find(dict, "Annots")) {
            auto list = doc.resolve(*annots);
            if (!list) return std::unexpected(unreadable(list.error()));
            Array moved;
            if (const Array* items = list->array()) {
                for (const Object& item : *items) {
                    if (const Ref* ref = item.ref(); ref && page_objects.count(ref->num)) {
                        moved.push_back(item);
                    } else if (ref) {
                        auto read = doc.object(*ref);
                        if (!read) return std::unexpected(unreadable(read.error()));
                        const Dict* a = read->stream ? nullptr : read->object.dict();
                        auto [at, fresh] = annotation_page.emplace(*ref, Moved{index, t});
                        if (!fresh) {
                            // Listed again (on this page or one placed alike) it has moved
                            // already; one that does not print may stay where the first page put
                            // it.
                            const bool alike = at->second.transform.scale == t.scale &&
                                               at->second.transform.dx == t.dx &&
                                               at->second.transform.dy == t.dy;
                            if (at->second.page != index && !alike && a && prints(doc, *a))
                                return fail("第 " + std::to_string(at->second.page + 1) +
                                            " 页和第 " + std::to_string(index + 1) +
                                            " 页共用同一个注释，无法缩放");
                            if (at->second.page != index) moved.push_back(item);
                            continue;
                        }
                        if (a) {
                            update.replace(Ref{ref->num, doc.generation(ref->num)},
                                           Object{moved_annotation(doc, *a, t)});
                        }
                        moved.push_back(item);
                    } else if (const Dict* a = item.dict()) {
                        moved.push_back(Object{moved_annotation(doc, *a, t)});
                    } else {
                        moved.push_back(item);
                    }
                }
            }
            set(dict, "Annots", Object{std::move(moved)});
        }
        update.replace(Ref{page.ref.num, doc.generation(page.ref.num)}, Object{std::move(dict)});
    }

    // The update: its objects, then a cross-reference section of the kind the newest one is,
    // which leads back to the document's own. Where the document's own sections were of no
    // use, the update's section lists every object instead and leads nowhere. It is written
    // after the document's bytes, which are never copied: a large document costs its own size
    // in memory once.
    const std::uint64_t base = doc.bytes().size() - doc.offset_shift();
    std::string out = "\n";
    std::map<std::uint32_t, Row> rows;
    if (doc.rebuilt()) {
        rows[0] = Row{0, 0, 0, 65535};
        for (const Location& l : doc.locations())
            rows[l.num] = Row{l.num, l.in_stream ? 2 : 1, l.where, l.index};
    }
    for (const auto& written : update.objects) {
        rows[written.ref.num] = Row{written.ref.num, 1, base + out.size(), written.ref.gen};
        out += std::to_string(written.ref.num) + " " + std::to_string(written.ref.gen) + " obj\n" +
               written.body + "\nendobj\n";
    }
    Dict trailer;
    for (const char* key : {"Root", "Info", "ID"}) {
        if (const Object* value = find(doc.trailer(), key)) set(trailer, key, *value);
    }
    if (!doc.rebuilt())
        set(trailer, "Prev", integer(static_cast<std::int64_t>(doc.newest_section_offset())));
    const bool compressed =
        std::any_of(rows.begin(), rows.end(), [](const auto& row) { return row.second.type == 2; });
    const std::uint64_t section = base + out.size();
    if (doc.newest_section_is_stream() || compressed) {
        const Ref self{update.next++, 0};
        rows[self.num] = Row{self.num, 1, section, 0};
        std::vector<Row> listed;
        for (const auto& [num, row] : rows) listed.push_back(row);
        const std::uint32_t size = std::max(update.next, listed.back().num + 1);
        auto [data, index] = cross_reference_stream(listed);
        Dict head{{"Type", name("XRef")}};
        set(head, "Size", integer(size));
        for (auto& [key, value] : trailer) set(head, key, value);
        set(head, "W", Object{Array{integer(1), integer(8), integer(2)}});
        set(head, "Index", Object{std::move(index)});
        set(head, "Length", integer(static_cast<std::int64_t>(data.size())));
        out += std::to_string(self.num) + " 0 obj\n" + serialize(Object{std::move(head)}) +
               "\nstream\n" + data + "\nendstream\nendobj\n";
    } else {
        std::vector<Row> listed;
        for (const auto& [num, row] : rows) listed.push_back(row);
        out += cross_reference_table(listed);
        set(trailer, "Size", integer(std::max(update.next, listed.back().num + 1)));
        out += "trailer\n" + serialize(Object{std::move(trailer)}) + "\n";
    }
    out += "startxref\n" + std::to_string(section) + "\n%%EOF\n";
    const std::size_t page_count = pages->size();
    std::string whole = std::move(*loaded).take_bytes();
    whole += out;

    // What is printed is read back first: every page must now be of the paper's size.
    auto again = Document::load(std::move(whole));
    if (!again) return fail("缩放后的文档无法读回");
    auto pages_again = again->pages();
    if (!pages_again || pages_again->size() != page_count) return fail("缩放后的文档无法读回");
    for (std::size_t i = 0; i < placed.size(); ++i) {
        const Box& box = (*pages_again)[i].visible;
        if (std::fabs(box.width() - placed[i].width) > 0.01 ||
            std::fabs(box.height() - placed[i].height) > 0.01)
            return fail("缩放后的文档无法读回");
    }
    return std::move(*again).take_bytes();
}

Result<std::filesystem::path> write_filled_copy(const std::filesystem::path& source,
                                                const std::filesystem::path& folder,
                                                std::string_view prefix, const FillPaper& paper) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(source, error);
    std::ifstream in(source, std::ios::binary);
    if (error || !in || size > SIZE_MAX / 2) return fail("无法读取文档");
    // Read once, with room for the update after it, so that the document is never copied.
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(size + size / 16 + (1u << 20)));
    bytes.resize(static_cast<std::size_t>(size));
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    if (static_cast<std::uintmax_t>(in.gcount()) != size) return fail("无法读取文档");
    auto filled = fill_pages_to_paper(std::move(bytes), paper);
    if (!filled) return std::unexpected(filled.error());
    std::filesystem::path path;
    auto file = platform::OutputFile::create_temp(folder, prefix, ".pdf", path);
    if (!file) return fail("无法写入缩放后的文档: " + file.error().text);
    auto written = file->write(*filled);
    auto closed = written ? file->close() : Result<void>();
    if (!written || !closed) {
        *file = platform::OutputFile();
        (void)platform::remove_no_follow(path);
        return fail("无法写入缩放后的文档: " + (!written ? written.error() : closed.error()).text);
    }
    return path;
}

}  // namespace merivane
