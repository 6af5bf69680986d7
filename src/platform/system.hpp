#pragma once

// Which operating system this build is for. Portable code that must act differently per
// system (the update target, which installer packages it can install, how it asks the user)
// asks this instead of testing compiler macros itself.

namespace merivane::platform {

enum class System { gnu_linux, windows };

#if defined(_WIN32)
inline constexpr System kSystem = System::windows;
#else
inline constexpr System kSystem = System::gnu_linux;
#endif

}  // namespace merivane::platform
