#pragma once

// Small PDF documents written by hand, for the structures that the fixture script does not make:
// a document of the given object bodies with a cross-reference table.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace merivane::test_pdf {

// A stream object's body with `content` as its data.
inline std::string stream(std::string_view content) {
    return "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + std::string(content) +
           "\nendstream";
}

// The document: object n is bodies[n - 1], object 1 the catalog.
inline std::string assemble(const std::vector<std::string>& bodies) {
    std::string out = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + bodies[i] + "\nendobj\n";
    }
    const std::size_t xref = out.size();
    out += "xref\n0 " + std::to_string(bodies.size() + 1) + "\n0000000000 65535 f \n";
    for (auto offset : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(bodies.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
}

}  // namespace merivane::test_pdf
