/*
 * Declares the command-line options of the displays and turns their parsed values into a station
 * page. add_display_options binds the options to a DisplayOptions, which has to stay alive through
 * the parse; open_station_page reads it afterwards. The address is kept as plain text until then,
 * so a bad one is refused when the page is opened, not while parsing.
 */
#include "app/stationcli.h"

#include "app/optioncheck.h"

#include <cstdio>

#include "base/error.h"

namespace chorus {

void add_display_options(CLI::App &cmd, DisplayOptions &o, bool can_send) {
    cmd.add_option("--web", o.web,
                   "serve the station page on this port, on localhost (or ADDR:PORT; 0 picks a "
                   "free port)")
        ->type_name("[ADDR:]PORT");
    // A command that cannot send does not get these two, so web_send keeps its default of false
    // there.
    if (can_send) {
        cmd.add_flag("--web-send", o.web_send,
                     "let the page send files (it keys the transmitter: anyone who can open the "
                     "page can transmit)");
        cmd.add_option("--send-device", o.send_device,
                       "sound device the page's files are played on (default: --device)");
    }
    // Both ends pass: 64 is taken, 65 is refused with "must be from 1 to 64, not 65".
    cmd.add_option("--web-viewers", o.web_viewers, "most page viewers at once; more are refused")
        ->check(NumberRange(1, 64))
        ->capture_default_str();
    cmd.add_flag("--no-tuning", o.no_tuning,
                 "no tuning line on the terminal (it is drawn only when standard error is one)");
}

std::unique_ptr<StationPage> open_station_page(const DisplayOptions &o, unsigned rate,
                                               const ModemSettings &rx, const std::string &folder,
                                               StationPageOptions::SendFunction send) {
    if (o.web.empty()) {
        if (o.web_send) throw Error("--web-send needs --web");
        return nullptr;
    }
    StationPageOptions options;
    options.address = parse_web_address(o.web);
    options.folder = folder;
    options.max_viewers = o.web_viewers;
    options.grid = tone_grid(rx);
    options.send = std::move(send);
    auto page = std::make_unique<StationPage>(rate, std::move(options));
    // The page is asked for its address because o.web may hold port 0, which does not tell the
    // port picked.
    std::fprintf(stderr, "station page: %s%s\n", page->url().c_str(),
                 o.web_send ? " (sending allowed)" : "");
    // options was moved into the page above, so the address is parsed from o.web again.
    if (!parse_web_address(o.web).local())
        std::fprintf(stderr,
                     "chorus: warning: the station page is open to other machines on %s%s\n",
                     parse_web_address(o.web).host.c_str(),
                     o.web_send ? ", and anyone who reaches it can key the transmitter" : "");
    return page;
}

}  // namespace chorus
