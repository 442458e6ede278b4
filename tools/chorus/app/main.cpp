// chorus: send and receive files over audio through the modem plug-in.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "app/commands.h"
#include "app/helpformat.h"
#include "app/suggest.h"

int main(int argc, char **argv) {
    // Named here rather than after argv[0], so that usage lines and man
    // pages read "chorus" wherever the program was started from.
    CLI::App app{
        "chorus: send and receive files over audio with the chorus "
        "modem plug-in.\nRun `chorus demo` for a first look, "
        "`chorus COMMAND --help` for each command.",
        "chorus"};
    chorus::use_help_formatter(app);
    app.set_version_flag("--version", "chorus " CHORUS_VERSION, "Print the version and exit");
    app.require_subcommand(1);
    app.fallthrough();
    chorus::register_send(app);
    chorus::register_receive(app);
    chorus::register_channel(app);
    chorus::register_demo(app);
    chorus::register_devices(app);
    chorus::register_tnc(app);
    chorus::register_arq(app);
    chorus::register_mail(app);
    chorus::register_spectrum(app);
    chorus::register_key(app);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // --help and --version are "errors" with status 0.
        if (e.get_exit_code() != static_cast<int>(CLI::ExitCodes::Success)) {
            const std::vector<std::string> args(argv + 1, argv + argc);
            if (const auto unknown = chorus::unknown_name_message(app, args)) {
                std::fprintf(stderr, "chorus: %s\n", unknown->c_str());
                return chorus::exit_error;
            }
        }
        const int status = app.exit(e);
        return status == 0 ? chorus::exit_ok : chorus::exit_error;
    } catch (const CLI::Error &e) {
        const int status = app.exit(e);
        return status == 0 ? chorus::exit_ok : chorus::exit_error;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "chorus: %s\n", e.what());
        return chorus::exit_error;
    }
    return chorus::exit_status();
}
