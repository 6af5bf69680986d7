#pragma once

#include <string>

namespace merivane {

// One application window as the configuration lists it and as code opens it (pop-ups, the
// hidden print window): the same type for both, handed to the window shell as it is.
struct WindowOptions {
    std::string label;
    std::string url;  // the page the window opens on
    std::string title;
    int width = 800;
    int height = 600;
    int min_width = 0;
    int min_height = 0;
    bool visible = true;
    bool decorations = true;
    bool resizable = true;
    bool centered = false;
    bool focus = true;
    bool taskbar = true;  // shown in the taskbar
};

}  // namespace merivane
