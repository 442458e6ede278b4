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
    // A call without a subcommand is a parse error; fallthrough lets options a subcommand does not
    // know be matched by the app.
    app.require_subcommand(1);
    app.fallthrough();
    chorus::register_send(app);
    chorus::register_receive(app);
    chorus::register_channel(app);
    chorus::register_demo(app);
    chorus::register_devices(app);
    chorus::register_tnc(app);
    try {
        // CLI11 runs subcommand callbacks inside parse, so their exceptions land below. CLI::Error
        // is itself a std::exception and must be caught first.
        app.parse(argc, argv);
    } catch (const CLI::Error &e) {
        // --help and --version are "errors" with status 0.
        const int status = app.exit(e);
        // CLI11's various nonzero codes become the one exit_error.
        return status == 0 ? chorus::exit_ok : chorus::exit_error;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "chorus: %s\n", e.what());
        return chorus::exit_error;
    }
    return chorus::exit_status();
}
