#pragma once

#include <expected>
#include <string>
#include <utility>

namespace merivane {

// A failure as a value. The text is what a page or a console line shows.
struct Error {
    std::string text;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) {
    return std::unexpected<Error>(Error{std::move(text)});
}

}  // namespace merivane
