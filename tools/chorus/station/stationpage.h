// The station page: a small web server that shows the station live in a
// browser (waterfall with the tone grid, the offset and a frequency scale,
// input level, receiver state and S/N per tone, link reports, files with
// download links, packets as the monitor shows them, keying, an ARQ
// session's state and log) and, when allowed, takes a file to send.
//
// Live data goes out as Server-Sent Events from StationFeed's fixed rings;
// the page itself is plain HTML, CSS and JavaScript built into the binary.
// Bounded for any number of viewers: a cap on viewers (more get 503), a
// fixed thread pool, slow readers dropped after a write time-out, uploads
// cut at a size limit. Downloads serve only files this station received,
// by the name it wrote them under, while the page lists them. On
// localhost every request must name this machine as its Host, so that a
// page whose name was pointed at 127.0.0.1 (DNS rebinding) reads nothing.
#ifndef CHORUS_TOOLS_STATIONPAGE_H
#define CHORUS_TOOLS_STATIONPAGE_H

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/audiolevel.h"
#include "session/stationobserver.h"
#include "station/spectrum.h"
#include "station/stationfeed.h"

namespace httplib {
struct Request;
struct Response;
class DataSink;
}  // namespace httplib

namespace chorus {

struct WebAddress {
    std::string host = "127.0.0.1";
    unsigned port = 0;
    bool local() const;
};

// "PORT" or "ADDR:PORT" (ADDR a host name, an IPv4 address or [IPv6]).
// Throws std::invalid_argument naming the fault.
WebAddress parse_web_address(const std::string &text);

struct StationPageOptions {
    WebAddress address;
    std::string folder = ".";  // where received files are written
    std::size_t max_viewers = 8;
    std::size_t max_upload = std::size_t{1} << 20;
    ToneGrid grid;
    // Queues a file for sending; returns "" when queued, else why not.
    // Null: the page cannot send.
    using SendFunction =
        std::function<std::string(const std::string &name, std::vector<uint8_t> content)>;
    SendFunction send;
};

class StationPage final : public StationObserver {
public:
    // Binds the port (0 picks a free one). Throws Error when
    // it cannot.
    StationPage(unsigned rate, StationPageOptions options);
    ~StationPage() override;
    StationPage(const StationPage &) = delete;
    StationPage &operator=(const StationPage &) = delete;

    unsigned port() const { return port_; }
    std::string url() const;

    void audio(std::span<const int16_t> samples) override;
    void receiver(Receiver::Event e, const ReceptionReport &report) override;
    void file(const std::string &path, uint64_t bytes) override;
    void packet(bool sent, std::string_view text, std::size_t bytes) override;
    void keying(bool on) override;
    void session(const SessionView &view) override;
    void note(std::string_view line) override;
    // A queued file's progress: "queued", "sending", "sent", "failed".
    void queue_status(const std::string &name, std::string_view status,
                      const std::string &detail = "");
    // Answers one request given as the bytes a client would send, without
    // a socket: what the client would read back (for tests and fuzzing).
    std::string answer(std::string_view request);

private:
    struct Server;
    struct ListedFile {
        std::string name;     // as written, the download link's name
        std::string message;  // as the page shows it
    };
    // The page's requests, one handler each.
    void route();
    void serve_page(const httplib::Request &req, httplib::Response &res);
    void serve_events(const httplib::Request &req, httplib::Response &res);
    bool send_events(StationFeed::Cursor &cursor, httplib::DataSink &sink);
    void serve_download(const httplib::Request &req, httplib::Response &res);
    void take_upload(const httplib::Request &req, httplib::Response &res);
    bool from_elsewhere(const std::string &host) const;
    void list_file(const std::string &name, const std::string &path, std::string message);
    double now() const;
    std::string snapshot() const;

    StationPageOptions options_;
    unsigned rate_;
    StationFeed feed_;
    Spectrum spectrum_;
    LevelMeter meter_;
    uint64_t samples_ = 0;
    std::size_t lines_since_level_ = 0;

    // What a new viewer starts from besides the history of events: the
    // tone grid (an ARQ session moves it with its setting) and the session.
    mutable std::mutex live_mutex_;
    std::vector<double> grid_tones_;
    std::string grid_message_;
    std::string session_message_;

    mutable std::mutex files_mutex_;
    std::map<std::string, std::string> downloads_;  // name -> path, of listed files only
    std::deque<ListedFile> files_;                  // newest last, bounded

    std::atomic<std::size_t> viewers_{0};
    std::unique_ptr<Server> server_;
    unsigned port_ = 0;
    std::thread thread_;
};

}  // namespace chorus

#endif
