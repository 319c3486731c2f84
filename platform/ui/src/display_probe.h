// The display check of the Qt back-end.
#pragma once

#include <string>

namespace vexa::ui::detail {

// Empty when the platform Qt would pick for these arguments and this
// environment can open its display (or needs none); otherwise why it cannot,
// e.g. "DISPLAY is not set".
std::string DisplayProblem(int argc, char** argv);

}  // namespace vexa::ui::detail
