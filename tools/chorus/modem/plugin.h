// The modem plug-in as any host sees it: libchorus.so, loaded at run time.
//
// The host never links against the plug-in. It opens the library with
// dlopen (beside the chorus executable, or a path given with --plugin),
// resolves the eleven functions of include/chorus.h and the extensions
// (setlogger, demodsetreporter, demodsetcarrierhold) by name,
// and refuses a library whose interface version it does not know.
//
// Diagnostic lines: setlogger is process-wide, but every line is emitted on
// the thread that made the exported call. The loader therefore installs one
// logger that hands each line to the LogScope active on that thread (the
// receiver that is demodulating there), or, outside any scope, prints error
// lines (level 0) to standard error and drops information lines.
#ifndef CHORUS_TOOLS_PLUGIN_H
#define CHORUS_TOOLS_PLUGIN_H

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "chorus.h"

namespace chorus {

// The interface version this host was written for.
inline constexpr int plugin_version = 2;

struct PluginApi {
    decltype(&::demodconfig) demodconfig = nullptr;
    decltype(&::demodsetcallbacks) demodsetcallbacks = nullptr;
    decltype(&::demodinit) demodinit = nullptr;
    decltype(&::demoddemodulate) demoddemodulate = nullptr;
    decltype(&::demodkill) demodkill = nullptr;
    decltype(&::modconfig) modconfig = nullptr;
    decltype(&::modsetcallbacks) modsetcallbacks = nullptr;
    decltype(&::modinit) modinit = nullptr;
    decltype(&::modmodulate) modmodulate = nullptr;
    decltype(&::modkill) modkill = nullptr;
    decltype(&::getversion) getversion = nullptr;
    decltype(&::setlogger) setlogger = nullptr;                      // optional extension
    decltype(&::demodsetreporter) demodsetreporter = nullptr;        // optional extension
    decltype(&::demodsetcarrierhold) demodsetcarrierhold = nullptr;  // optional extension
};

class Plugin {
public:
    // Opens the library at path and resolves the interface. Throws
    // Error naming the path and the loader's reason when the
    // file is missing, is not a shared library, lacks a function or reports
    // another interface version.
    explicit Plugin(const std::string &path);
    ~Plugin();
    Plugin(const Plugin &) = delete;
    Plugin &operator=(const Plugin &) = delete;

    const PluginApi &api() const { return api_; }
    const std::string &path() const { return path_; }

    // Where the plug-in is looked for when no path is given, in this order:
    // beside the running executable (a build folder, or a copy of one), then
    // the installed plug-in folder, found from the executable's folder as it
    // lies in the install tree (so that an installed tree works wherever it
    // is unpacked).
    static std::vector<std::string> default_paths();
    // The first of default_paths() that exists. Throws Error
    // naming the places looked in when none does.
    static std::string default_path();

private:
    void *handle_ = nullptr;
    std::string path_;
    PluginApi api_;
};

// One diagnostic line without its trailing newline.
using LogSink = std::function<void(int level, std::string_view line)>;

// While a LogScope lives, the plug-in's lines emitted on this thread go to
// its sink. Scopes nest; the innermost wins.
class LogScope {
public:
    explicit LogScope(const LogSink &sink);
    ~LogScope();
    LogScope(const LogScope &) = delete;
    LogScope &operator=(const LogScope &) = delete;

private:
    const LogSink *previous_;
};

}  // namespace chorus

#endif
