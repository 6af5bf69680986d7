// The client's signature check of a package file, as a program of its own so that it can be
// timed beside `minisign -V` (bench/updater/updater_bench.cpp):
//
//   updater_verify FILE SIGNATURE_FILE PUBLIC_KEY_FILE [PIECE_BYTES]
//
// Reads FILE in pieces of PIECE_BYTES (64 KiB by default, as minisign reads a file; a download
// hands over the pieces libcurl delivers) into the same running check a download uses. Exits 0
// when the signature verifies, 1 when it does not, 2 on unreadable input.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "updater/minisign.hpp"

namespace {

std::string read_text(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace merivane;
    if (argc < 4) {
        std::fprintf(stderr, "usage: updater_verify FILE SIGNATURE_FILE PUBLIC_KEY_FILE [PIECE]\n");
        return 2;
    }
    const std::size_t piece_size = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 64 * 1024;
    auto key = MinisignPublicKey::parse(read_text(argv[3]));
    auto signature = MinisignSignature::parse(read_text(argv[2]));
    if (!key || !signature || piece_size == 0) return 2;
    auto verifier = MinisignVerifier::create(*key, std::move(*signature));
    if (!verifier) {
        std::fprintf(stderr, "%s\n", verifier.error().text.c_str());
        return 1;
    }
    int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 2;
    std::vector<std::uint8_t> piece(piece_size);
    for (;;) {
        ssize_t n = ::read(fd, piece.data(), piece.size());
        if (n < 0) return 2;
        if (n == 0) break;
        if (auto added = verifier->add(std::span(piece.data(), static_cast<std::size_t>(n)));
            !added) {
            std::fprintf(stderr, "%s\n", added.error().text.c_str());
            return 1;
        }
    }
    ::close(fd);
    auto verified = verifier->finish();
    if (!verified) std::fprintf(stderr, "%s\n", verified.error().text.c_str());
    return verified ? 0 : 1;
}
