// chorus key: the station key that signs files and ARQ calls. `new` makes
// one, `show` prints its public half as a line of a trust file, ready for
// the peers that are to trust it.
#include <cstdio>
#include <memory>

#include "app/commands.h"
#include "delivery/stationkey.h"

namespace chorus {

namespace {

struct KeyArgs {
    std::string file;
    std::string call;
    bool force = false;
};

// "W1AW 3b6a...  # key id 1a2b...": a trust file takes the line as it is.
void print_trust_line(const signing::StationKey &key) {
    std::printf("%s %s  # key id %s\n", key.call().c_str(),
                signing::public_key_text(key.public_key()).c_str(),
                signing::key_id_text(key.id()).c_str());
}

void run_new(const KeyArgs &a) {
    const auto key = signing::StationKey::generate(a.call);
    if (!key.save(a.file, a.force))
        throw Error(a.file +
                    ": a file of that name exists; --force replaces it (the key in it "
                    "is lost, and peers that trust it must be given the new one)");
    std::fprintf(stderr, "wrote the secret key of %s to %s (readable by you only)\n",
                 key.call().c_str(), a.file.c_str());
    print_trust_line(key);
}

void run_show(const KeyArgs &a) {
    print_trust_line(signing::StationKey::load(a.file));
}

}  // namespace

void register_key(CLI::App &app) {
    auto *key =
        app.add_subcommand("key", "Station keys that sign files and ARQ calls (docs/usage.md)");
    key->require_subcommand(1);
    key->footer(
        "The line printed (call sign, public key, key id) goes into the trust file of every\n"
        "station that is to trust this one: chorus key show station.key >> their-trust-file\n"
        "Examples:\n"
        "  chorus key new station.key --call W1AW\n"
        "  chorus send msg.txt --key station.key -o msg.wav\n"
        "  chorus receive msg.wav --trust peers.txt");

    auto n = std::make_shared<KeyArgs>();
    auto *make = key->add_subcommand(
        "new", "Make a key: writes the secret key file, prints the public key and its id");
    make->add_option("FILE", n->file, "the secret key file to write (mode 0600)")->required();
    make->add_option("--call", n->call, "the call sign the key signs for")->required();
    make->add_flag("--force", n->force, "replace an existing key file");
    make->callback([n] { run_new(*n); });

    auto s = std::make_shared<KeyArgs>();
    auto *show = key->add_subcommand(
        "show", "Print a key's call sign, public key and key id as a line of a trust file");
    show->add_option("FILE", s->file, "the secret key file")->required();
    show->callback([s] { run_show(*s); });
}

}  // namespace chorus
