// Starting and running programs on POSIX against real programs.
#include "platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace merivane::platform {
namespace {

namespace fs = std::filesystem;

// A fresh folder under $TMPDIR, removed at the end of the test.
struct Scratch {
    fs::path path;
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "process-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

std::vector<std::string> wait_for_lines(const fs::path& file) {
    for (int i = 0; i < 400 && !fs::exists(file); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A descriptor without close-on-exec, as a library might leave one; no child may keep it.
struct LeakyDescriptor {
    static constexpr int kNumber = 57;
    LeakyDescriptor() {
        int fd = ::open("/dev/null", O_RDONLY);
        ::dup2(fd, kNumber);
        ::close(fd);
    }
    ~LeakyDescriptor() { ::close(kNumber); }
};

TEST(StartProgram, PassesEveryArgumentUnchangedAndNoDescriptor) {
    Scratch scratch;
    const fs::path record = scratch.path / "started";
    ::setenv("MERIVANE_RECORD_START", record.c_str(), 1);
    const std::vector<std::string> arguments = {"plain",      "with blank", "quote\"inside",
                                                "trailing\\", "",           "中文 $HOME *"};
    ASSERT_TRUE(start_program(MERIVANE_RECORD_START, arguments));
    EXPECT_EQ(wait_for_lines(record), arguments);
    ::unsetenv("MERIVANE_RECORD_START");

    LeakyDescriptor leaky;
    const fs::path seen = scratch.path / "descriptor";
    ASSERT_TRUE(start_program(
        "sh", {"-c",
               "if [ -e /proc/$$/fd/57 ]; then echo kept; else echo closed; fi > \"$1.tmp\"; "
               "mv \"$1.tmp\" \"$1\"",
               "sh", seen.string()}));
    EXPECT_EQ(wait_for_lines(seen), std::vector<std::string>{"closed"});

    auto missing = start_program("merivane-absent-program", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text,
              "cannot start merivane-absent-program: No such file or directory");
}

TEST(RunProgram, WaitsAndSaysHowTheProgramEnded) {
    LeakyDescriptor leaky;
    struct Case {
        const char* script;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"test ! -e /proc/$$/fd/57", std::nullopt},  // succeeded, and inherited nothing
        {"exit 9", "sh exited with status 9"},
        // Standard output and error both count; only the last three lines are told.
        {"echo one; echo two >&2; echo 'three  '; printf 'four\\r\\n\\n'; exit 4",
         "sh exited with status 4: two; three; four"},
        {"kill -TERM $$", "sh was ended by signal 15"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto done = run_program("sh", {"-c", c.script});
        ASSERT_EQ(done.has_value(), !c.error.has_value());
        if (c.error) {
            EXPECT_EQ(done.error().text, *c.error);
        }
    }
    // Standard input is empty: a program that reads it does not wait for the test's input.
    EXPECT_TRUE(run_program("sh", {"-c", "test -z \"$(cat)\""}));
}

TEST(RunProgram, ReturnsWhatTheProgramWrote) {
    auto said = run_program_for_output("sh", {"-c", "echo one; echo two >&2; printf 'three'"});
    ASSERT_TRUE(said) << said.error().text;
    EXPECT_EQ(*said, "one\ntwo\nthree");
    auto failed = run_program_for_output("sh", {"-c", "echo one; exit 3"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "sh exited with status 3: one");
}

TEST(OwnProcess, KnowsItsProgramAndArguments) {
    EXPECT_EQ(running_executable().filename(), "platform_tests");
    EXPECT_TRUE(running_executable().is_absolute());
    // ctest starts this program with a test filter.
    auto arguments = own_arguments();
    EXPECT_TRUE(std::ranges::any_of(
        arguments, [](const std::string& a) { return a.starts_with("--gtest_filter="); }));
}

}  // namespace
}  // namespace merivane::platform
