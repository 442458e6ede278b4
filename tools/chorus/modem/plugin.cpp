/*
 * Loads the modem library with dlopen, fills a table of its functions by name and steers its
 * diagnostic lines to the sink set on the calling thread. Plugin holds the library handle, so the
 * pointers in its table are to be used only while it lives. LogScope and route share one
 * thread-local pointer: a scope sets it, route reads it when the library logs, and the scope's end
 * puts the earlier value back.
 */
#include "modem/plugin.h"
#include "base/error.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <stdexcept>

namespace chorus {

namespace {

constexpr const char *plugin_file = "libchorus.so";

thread_local const LogSink *current_sink = nullptr;

void route(void *, int level, const char *text) {
    // A string_view must not be built from a null pointer, so null text becomes an empty line.
    std::string_view line(text ? text : "");
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // A scope whose sink is an empty function counts as no scope, and the line falls through to
    // the level test below.
    if (current_sink && *current_sink) {
        (*current_sink)(level, line);
        return;
    }
    if (level == 0)
        std::fprintf(stderr, "chorus: plug-in: %.*s\n", static_cast<int>(line.size()), line.data());
}

template <typename F>
void resolve(void *handle, const char *name, F &out, const std::string &path, bool required) {
    dlerror();
    void *sym = dlsym(handle, name);
    if (!sym && required) throw Error(path + ": not a chorus plug-in (no function " + name + ")");
    // A missing optional function leaves out null, so callers must test it before the call.
    out = reinterpret_cast<F>(sym);
}

}  // namespace

Plugin::Plugin(const std::string &path) : path_(path) {
    // RTLD_NOW makes unresolved symbols fail here instead of at a later call.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char *why = dlerror();
        throw Error("cannot load the plug-in: " + std::string(why ? why : path));
    }
    try {
        resolve(handle_, "demodconfig", api_.demodconfig, path, true);
        resolve(handle_, "demodsetcallbacks", api_.demodsetcallbacks, path, true);
        resolve(handle_, "demodinit", api_.demodinit, path, true);
        resolve(handle_, "demoddemodulate", api_.demoddemodulate, path, true);
        resolve(handle_, "demodkill", api_.demodkill, path, true);
        resolve(handle_, "modconfig", api_.modconfig, path, true);
        resolve(handle_, "modsetcallbacks", api_.modsetcallbacks, path, true);
        resolve(handle_, "modinit", api_.modinit, path, true);
        resolve(handle_, "modmodulate", api_.modmodulate, path, true);
        resolve(handle_, "modkill", api_.modkill, path, true);
        resolve(handle_, "getversion", api_.getversion, path, true);
        resolve(handle_, "setlogger", api_.setlogger, path, false);
        resolve(handle_, "demodsetreporter", api_.demodsetreporter, path, false);
        resolve(handle_, "demodsetcarrierhold", api_.demodsetcarrierhold, path, false);
        const int version = api_.getversion();
        if (version != plugin_version)
            throw Error(path + ": plug-in interface version " + std::to_string(version) +
                        ", this host needs " + std::to_string(plugin_version));
    } catch (...) {
        // The destructor does not run when the constructor throws, so the handle is closed here.
        dlclose(handle_);
        throw;
    }
    if (api_.setlogger) api_.setlogger(route, nullptr);
}

Plugin::~Plugin() {
    if (api_.setlogger) api_.setlogger(nullptr, nullptr);
    dlclose(handle_);
}

std::vector<std::string> Plugin::default_paths() {
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return {plugin_file};
    std::string dir(exe, static_cast<std::size_t>(n));
    // "/opt/bin/chorus" has its last slash at index 8, so erasing from 9 leaves "/opt/bin/".
    dir.erase(dir.find_last_of('/') + 1);
    std::vector<std::string> paths{dir + plugin_file};
#ifdef CHORUS_PLUGIN_RELDIR
    paths.push_back(dir + CHORUS_PLUGIN_RELDIR "/" + plugin_file);
#endif
    return paths;
}

std::string Plugin::default_path() {
    const std::vector<std::string> paths = default_paths();
    std::string looked;
    for (const std::string &p : paths) {
        // Only existence is tested; a file that cannot be loaded is still returned, and the
        // constructor reports it.
        if (access(p.c_str(), F_OK) == 0) return p;
        looked += (looked.empty() ? "" : ", ") + p;
    }
    throw Error("cannot find the plug-in " + std::string(plugin_file) + " (looked for " + looked +
                "); give its path with --plugin");
}

// Only the sink's address is kept, so the sink must outlive the scope.
LogScope::LogScope(const LogSink &sink) : previous_(current_sink) {
    current_sink = &sink;
}

LogScope::~LogScope() {
    current_sink = previous_;
}

}  // namespace chorus
