// Shared by the tests of the TCP servers (KISS, AGW, ARQ control): clients
// on real sockets, waits bounded so that a broken build cannot hang the
// suite, and a server's poll loop on a thread of its own.
#ifndef CHORUS_TESTS_TOOLS_TESTCLIENTS_H
#define CHORUS_TESTS_TOOLS_TESTCLIENTS_H

#include <gtest/gtest.h>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace chorus::test {

// Waits for a condition that another thread makes true; the bound only
// keeps a broken build from hanging the suite.
template <class F>
bool eventually(F f) {
    for (int i = 0; i < 10000; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return f();
}

// A connection to port on host (a numeric address). rcvbuf > 0 is set
// before connecting, so that the window starts (and stays) that small.
inline int connect_to(uint16_t port, int rcvbuf = 0, const char *host = "127.0.0.1") {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo *a = nullptr;
    if (getaddrinfo(host, std::to_string(port).c_str(), &hints, &a) != 0) {
        ADD_FAILURE() << "not an address: " << host;
        return -1;
    }
    const int fd = socket(a->ai_family, SOCK_STREAM, 0);
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    EXPECT_EQ(connect(fd, a->ai_addr, a->ai_addrlen), 0) << host << " port " << port;
    freeaddrinfo(a);
    return fd;
}

// Reads until `want` bytes came or nothing more arrives for a second.
inline std::vector<uint8_t> read_some(int fd, std::size_t want) {
    std::vector<uint8_t> out;
    uint8_t buf[65536];
    while (out.size() < want) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) break;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

inline std::string read_text(int fd, std::size_t want) {
    const auto b = read_some(fd, want);
    return {b.begin(), b.end()};
}

// True once the peer closed; false when a second passes with nothing more
// arriving.
inline bool closed_by_peer(int fd) {
    uint8_t b[256];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 1000) > 0)
        if (::read(fd, b, sizeof b) <= 0) return true;
    return false;
}

// Runs a server's turn (a poll_once) over and over on a thread of its own
// until destroyed; wake makes a waiting turn return.
class ServingThread {
public:
    ServingThread(std::function<void()> turn, std::function<void()> wake)
        : wake_(std::move(wake)), thread_([this, turn = std::move(turn)] {
              while (!stop_) turn();
          }) {}
    ~ServingThread() {
        stop_ = true;
        wake_();
        thread_.join();
    }
    ServingThread(const ServingThread &) = delete;
    ServingThread &operator=(const ServingThread &) = delete;

private:
    std::atomic<bool> stop_{false};
    std::function<void()> wake_;
    std::thread thread_;
};

}  // namespace chorus::test

#endif
