// The options of the station's displays, shared by receive, tnc and arq: the
// station page (--web, --web-send, --web-viewers) and the terminal's
// tuning line (--no-tuning).
#ifndef CHORUS_TOOLS_STATIONCLI_H
#define CHORUS_TOOLS_STATIONCLI_H

#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "station/stationpage.h"

namespace chorus {

struct DisplayOptions {
    std::string web;  // [ADDR:]PORT, empty: no page
    bool web_send = false;
    std::string send_device;  // where the page's files are played; empty: --device
    std::size_t web_viewers = 8;
    bool no_tuning = false;
};

void add_display_options(CLI::App &cmd, DisplayOptions &o, bool can_send);

// The page when --web was given, else null. Prints where it listens and, for
// an address beyond this machine, a warning. Throws Error for a bad address
// or a port that cannot be opened.
std::unique_ptr<StationPage> open_station_page(const DisplayOptions &o, unsigned rate,
                                               const ModemSettings &rx, const std::string &folder,
                                               StationPageOptions::SendFunction send);

}  // namespace chorus

#endif
