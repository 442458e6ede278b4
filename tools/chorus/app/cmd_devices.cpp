// chorus devices: the sound server's playback and capture devices, with
// the names --device takes and the rate each runs at.
#include "app/commands.h"
#include "audio/liveaudio.h"

#include <cstdio>

namespace chorus {

void register_devices(CLI::App &app) {
    auto *cmd = app.add_subcommand("devices", "List the sound devices that --device can name.");
    cmd->callback([] {
        const std::vector<DeviceInfo> devices = list_devices();
        for (bool capture : {false, true}) {
            std::printf("%s devices (--device NAME for %s):\n", capture ? "Capture" : "Playback",
                        capture ? "receive and tnc" : "send and tnc");
            int n = 0;
            for (const auto &d : devices) {
                if (d.capture != capture) continue;
                std::printf("  %c %-40s %6u Hz %u ch  %s\n", d.is_default ? '*' : ' ',
                            d.name.c_str(), d.rate, d.channels, d.description.c_str());
                ++n;
            }
            if (n == 0) std::printf("    (none)\n");
        }
        std::printf("* default device (--device default)\n");
    });
}

}  // namespace chorus
