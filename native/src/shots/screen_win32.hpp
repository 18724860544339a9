// The Windows screen: the monitors of the virtual desktop
// (EnumDisplayMonitors, each with its current display mode's position and
// size in physical pixels) and a GDI copy (BitBlt) of the screen's device
// context for each monitor's rectangle.
#pragma once

#include <memory>

#include "lib/result.hpp"
#include "shots/screen.hpp"

namespace kelvane::shots {

Result<std::unique_ptr<Screen>> open_win32_screen();

}  // namespace kelvane::shots
