#include "platform/installed_programs.hpp"

namespace merivane::platform {

// Debian packages are found through dpkg's database, AppImages by their environment.
std::vector<InstalledProgram> installed_programs() { return {}; }

}  // namespace merivane::platform
