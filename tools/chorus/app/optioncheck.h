// Checks of option values whose refusals read as the help does: numbers as
// they are written ("-20", "0.5"), not in the parser library's six decimals.
#ifndef CHORUS_TOOLS_OPTIONCHECK_H
#define CHORUS_TOOLS_OPTIONCHECK_H

#include <string>
#include <type_traits>

#include <CLI/CLI.hpp>

#include "base/textformat.h"

namespace chorus {

// Shortest text of a number: 100, -20, 0.5.
template <typename T>
std::string number_text(T v) {
    if constexpr (std::is_integral_v<T>)
        return std::to_string(v);
    else
        return formatted("%g", static_cast<double>(v));
}

// lo..hi inclusive, described as the library's own range check is (so that
// --help prints it as "FLOAT:-20..100"), refused as "must be from -20 to
// 100, not 200".
class NumberRange : public CLI::Validator {
public:
    template <typename T>
    NumberRange(T lo, T hi) {
        description(std::string(CLI::detail::type_name<T>()) + " in [" + number_text(lo) + " - " +
                    number_text(hi) + "]");
        func_ = [lo, hi](std::string &input) -> std::string {
            T v{};
            if (!CLI::detail::lexical_cast(input, v)) return "'" + input + "' is not a number";
            if (v < lo || v > hi)
                return "must be from " + number_text(lo) + " to " + number_text(hi) + ", not " +
                       input;
            return {};
        };
    }
};

}  // namespace chorus

#endif
