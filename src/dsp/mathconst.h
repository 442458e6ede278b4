// The plug-in's one definition of pi.
#pragma once

#include <numbers>

constexpr double pi = std::numbers::pi;
constexpr double twopi = 2.0 * pi;
