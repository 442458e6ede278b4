// chorus: send and receive files over audio through the modem plug-in.
#include <cstdio>
#include <exception>

#include <CLI/CLI.hpp>

#include "commands.h"

int main(int argc, char **argv) {
    CLI::App app{
        "chorus: send and receive files over audio with the chorus "
        "modem plug-in.\nRun `chorus demo` for a first look, "
        "`chorus COMMAND --help` for each command."};
    app.require_subcommand(1);
    app.fallthrough();
    chorus::register_send(app);
    chorus::register_receive(app);
#ifdef CHORUS_HAVE_CHANNEL
    chorus::register_channel(app);
#endif
    chorus::register_demo(app);
#ifdef CHORUS_HAVE_DEVICES
    chorus::register_devices(app);
#endif
#ifdef CHORUS_HAVE_TNC
    chorus::register_tnc(app);
#endif
    try {
        app.parse(argc, argv);
    } catch (const CLI::Error &e) {
        // --help and --version are "errors" with status 0.
        const int status = app.exit(e);
        return status == 0 ? chorus::exit_ok : chorus::exit_error;
    } catch (const chorus::Error &e) {
        std::fprintf(stderr, "chorus: %s\n", e.what());
        return chorus::exit_error;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "chorus: %s\n", e.what());
        return chorus::exit_error;
    }
    return chorus::exit_status();
}
