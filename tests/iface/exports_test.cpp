// The shared library as a host sees it: loaded at run time, resolved by
// name, and exporting the interface and nothing else.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "chorus.h"

namespace {

// The fourteen exported names: the eleven functions, the log sink, the
// typed report sink and the carrier hold. Kept out of clang-format, which reflows this list
// differently on every run.
// clang-format off
#define EACH_FUNCTION(X)                                                  \
    X(demodconfig) X(demodsetcallbacks) X(demodinit) X(demoddemodulate) \
    X(demodkill) X(modconfig) X(modsetcallbacks) X(modinit)              \
    X(modmodulate) X(modkill) X(getversion) X(setlogger)                 \
    X(demodsetreporter) X(demodsetcarrierhold)
// clang-format on

#define NAME(name) #name,
const std::set<std::string> interface = {EACH_FUNCTION(NAME)};

TEST(Exports, LibraryDefinesExactlyTheInterface) {
    const std::string cmd = std::string("nm -D --defined-only '") + CHORUS_LIBRARY_PATH + "'";
    std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(cmd.c_str(), "r"), pclose);
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> functions;
    std::vector<std::string> others;
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe.get())) {
        std::istringstream in(buf);
        std::string address, type, name;
        in >> address >> type >> name;
        if (type == "T") {
            functions.insert(name);
        } else if (type != "A") {  // version nodes carry no code or data
            others.push_back(type + " " + name);
        }
    }
    EXPECT_EQ(functions, interface);
    EXPECT_TRUE(others.empty()) << others.front();
}

// The host's function table, resolved with dlsym as a host does; the
// pointer types come from the header.
#define POINTER_TYPE(name) using name##fn = decltype(&::name);
EACH_FUNCTION(POINTER_TYPE)

struct plugin {
    void *handle = nullptr;
#define MEMBER(name) name##fn name = nullptr;
    EACH_FUNCTION(MEMBER)

    template <typename fn>
    void resolve(fn &f, const char *name) {
        f = reinterpret_cast<fn>(dlsym(handle, name));
        EXPECT_NE(f, nullptr) << name;
    }

    explicit plugin(const char *path) : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
        if (!handle) return;
#define RESOLVE(name) resolve(name, #name);
        EACH_FUNCTION(RESOLVE)
    }
    ~plugin() {
        if (handle) dlclose(handle);
    }
    plugin(const plugin &) = delete;
    plugin &operator=(const plugin &) = delete;
};

struct host {
    std::vector<uint8_t> tosend;
    size_t next = 0;
    std::vector<int> states;
    std::vector<uint8_t> received;
    std::vector<std::string> lines;
};

int hostread(void *user, unsigned char *buf, int len) {
    auto &h = *static_cast<host *>(user);
    if (len != 1 || h.next >= h.tosend.size()) return 0;
    buf[0] = h.tosend[h.next++];
    return 1;
}
int hoststate(void *user, int state) {
    static_cast<host *>(user)->states.push_back(state);
    return 0;
}
int hostwrite(void *user, const unsigned char *buf, int count) {
    auto &h = *static_cast<host *>(user);
    h.received.insert(h.received.end(), buf, buf + count);
    return 0;
}
void hostlog(void *user, int, const char *text) {
    static_cast<host *>(user)->lines.emplace_back(text);
}

// Whether the bit stream of `bytes` (LSB first) holds that of `wanted`: the
// receiver's byte boundaries need not be the sender's.
bool carries(const std::vector<uint8_t> &bytes, const std::vector<uint8_t> &wanted) {
    const auto bits = [](const std::vector<uint8_t> &v) {
        std::string s;
        for (uint8_t b : v)
            for (int i = 0; i < 8; ++i) s += ((b >> i) & 1) ? '1' : '0';
        return s;
    };
    return bits(bytes).find(bits(wanted)) != std::string::npos;
}

TEST(Exports, HostDrivesBothDirectionsThroughDlopen) {
    plugin p(CHORUS_LIBRARY_PATH);
    ASSERT_NE(p.handle, nullptr) << dlerror();
    ASSERT_FALSE(::testing::Test::HasFailure());
    EXPECT_EQ(p.getversion(), 2);

    host h;
    for (int i = 0; i < 40; ++i) h.tosend.push_back(static_cast<uint8_t>(0x5a ^ (i * 29)));
    p.setlogger(hostlog, &h);

    const char *params[5] = {"2500", "4", "2", nullptr, nullptr};
    int txrate = 0, rxrate = 0;
    modstate *m = p.modconfig(&txrate, params);
    demodstate *d = p.demodconfig(&rxrate, params);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(txrate, 8000);
    EXPECT_EQ(rxrate, 8000);
    p.modsetcallbacks(m, hostread, &h);
    p.demodsetcallbacks(d, hoststate, hostwrite, &h);
    p.modinit(m, 8000);
    int bitrate = 0;
    p.demodinit(d, 8000, &bitrate);
    EXPECT_EQ(bitrate, 2500);
    EXPECT_EQ(h.states, std::vector<int>{0});

    // One whole transmission, fed to the receiver as it comes, then silence.
    std::vector<int16_t> buf(111);
    int calls = 0;
    for (int n; (n = p.modmodulate(m, buf.data(), 111)) > 0 && calls < 5000; ++calls)
        p.demoddemodulate(d, buf.data(), n);
    EXPECT_LT(calls, 5000);
    EXPECT_EQ(h.next, h.tosend.size());
    const std::vector<int16_t> silence(8000, 0);
    p.demoddemodulate(d, silence.data(), static_cast<int>(silence.size()));

    EXPECT_TRUE(carries(h.received, h.tosend)) << h.received.size() << " bytes";
    EXPECT_GE(h.states.size(), 3u);
    EXPECT_EQ(h.states.back(), 0);  // carrier lost after the transmission
    EXPECT_FALSE(h.lines.empty());
    for (const std::string &line : h.lines) EXPECT_EQ(line.back(), '\n') << line;

    p.setlogger(nullptr, nullptr);
    p.modkill(m);
    p.demodkill(d);
}

}  // namespace
