#include "station/stationpage.h"

#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "base/error.h"
#include "base/io.h"
#include "delivery/fileframes.h"
#include "station/stationjson.h"

namespace chorus {

// The page, built into the binary from web/station.html.
extern const char station_page_html[];

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t event_history = 256;
constexpr std::size_t line_history = 200;   // 10 s at 20 lines a second
constexpr std::size_t backlog_lines = 100;  // what a new viewer's waterfall starts with
constexpr std::size_t file_history = 100;
constexpr std::size_t level_every_lines = 4;  // five level readings a second
constexpr auto viewer_wait = 500ms;           // also the keep-alive interval
// Threads beyond the viewers' for the page, downloads and uploads.
constexpr std::size_t spare_threads = 4;

std::string strip_quotes(std::string s) {
    s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c == '"' || c == '\\'; }),
            s.end());
    return s;
}

}  // namespace

bool WebAddress::local() const {
    return host == "127.0.0.1" || host == "localhost" || host == "::1" || host.starts_with("127.");
}

WebAddress parse_web_address(const std::string &text) {
    WebAddress a;
    std::string port = text;
    if (const auto colon = text.rfind(':'); colon != std::string::npos) {
        a.host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (a.host.size() >= 2 && a.host.front() == '[' && a.host.back() == ']')
            a.host = a.host.substr(1, a.host.size() - 2);
        if (a.host.empty())
            throw std::invalid_argument("--web " + text + ": no address before ':'");
        if (a.host == "any") a.host = "0.0.0.0";
    }
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoul(port) > 65535)
        throw std::invalid_argument("--web " + text + ": the port must be a number 0..65535");
    a.port = static_cast<unsigned>(std::stoul(port));
    return a;
}

namespace {

// A request read from bytes and the response written into a string: the
// server's own parsing and handlers, without a socket.
class BytesStream final : public httplib::Stream {
public:
    explicit BytesStream(std::string_view in) : in_(in) {}
    bool is_readable() const override { return true; }
    bool is_writable() const override { return true; }
    ssize_t read(char *p, size_t n) override {
        n = std::min(n, in_.size());
        std::copy_n(in_.data(), n, p);
        in_.remove_prefix(n);
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char *p, size_t n) override {
        out.append(p, n);
        return static_cast<ssize_t>(n);
    }
    void get_remote_ip_and_port(std::string &ip, int &port) const override {
        ip = "127.0.0.1";
        port = 0;
    }
    void get_local_ip_and_port(std::string &ip, int &port) const override {
        ip = "127.0.0.1";
        port = 0;
    }
    socket_t socket() const override { return INVALID_SOCKET; }
    std::string out;

private:
    std::string_view in_;
};

class PageServer final : public httplib::Server {
public:
    std::string serve(std::string_view request) {
        BytesStream s(request);
        bool closed = false;
        process_request(s, true, closed, nullptr);
        return std::move(s.out);
    }
};

}  // namespace

struct StationPage::Server {
    PageServer http;
};

StationPage::StationPage(unsigned rate, StationPageOptions options)
    : options_(std::move(options)),
      rate_(rate),
      feed_(event_history, line_history),
      spectrum_(rate),
      server_(std::make_unique<Server>()) {
    grid_tones_ = options_.grid.tone_hz;
    grid_message_ = stationjson::grid(options_.grid, spectrum_.bin_hz(), spectrum_.bins(),
                                      spectrum_.line_seconds(), options_.send != nullptr);
    auto &http = server_->http;
    const std::size_t threads = options_.max_viewers + spare_threads;
    http.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    http.set_payload_max_length(options_.max_upload);
    // A viewer that stops reading is dropped instead of holding a thread.
    http.set_write_timeout(2, 0);
    http.set_read_timeout(5, 0);
    http.set_keep_alive_timeout(2);
    // A fixed send buffer (accepted sockets inherit it) instead of one that
    // grows to megabytes: a viewer that stops reading fills it within
    // seconds and hits the write time-out, and the kernel's memory per
    // viewer stays small.
    http.set_socket_options([](socket_t sock) {
        httplib::default_socket_options(sock);
        const int bytes = 64 * 1024;
        setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    });
    route();
    if (options_.address.port == 0) {
        const int p = http.bind_to_any_port(options_.address.host);
        if (p <= 0) throw Error("--web: cannot listen on " + options_.address.host);
        port_ = static_cast<unsigned>(p);
    } else {
        if (!http.bind_to_port(options_.address.host, static_cast<int>(options_.address.port)))
            throw Error("--web: cannot listen on " + options_.address.host + ":" +
                        std::to_string(options_.address.port) +
                        " (in use, or not an address of this machine)");
        port_ = options_.address.port;
    }
    thread_ = std::thread([this] { server_->http.listen_after_bind(); });
}

StationPage::~StationPage() {
    feed_.close();
    // stop() reaches only a server that listens already: a page ended
    // right after it started waits for its thread to get there.
    for (int i = 0; i < 5000 && !server_->http.is_running(); ++i) std::this_thread::sleep_for(1ms);
    server_->http.stop();
    if (thread_.joinable()) thread_.join();
}

std::string StationPage::url() const {
    const bool v6 = options_.address.host.find(':') != std::string::npos;
    const std::string host = options_.address.host == "0.0.0.0" ? "127.0.0.1"
                             : v6                               ? "[" + options_.address.host + "]"
                                                                : options_.address.host;
    return "http://" + host + ":" + std::to_string(port_) + "/";
}

double StationPage::now() const {
    return static_cast<double>(samples_) / rate_;
}

std::string StationPage::answer(std::string_view request) {
    return server_->http.serve(request);
}

bool StationPage::from_elsewhere(const std::string &host) const {
    if (!options_.address.local()) return false;
    const std::string p = ":" + std::to_string(port_);
    const std::string &own = options_.address.host;
    const std::string bracketed = own.find(':') == std::string::npos ? own : "[" + own + "]";
    return host != "127.0.0.1" + p && host != "localhost" + p && host != "[::1]" + p &&
           host != bracketed + p;
}

void StationPage::route() {
    using Handler = void (StationPage::*)(const httplib::Request &, httplib::Response &);
    struct Route {
        bool post;
        const char *pattern;
        Handler handler;
    };
    static constexpr Route routes[] = {
        {false, "/", &StationPage::serve_page},
        {false, "/events", &StationPage::serve_events},
        {false, R"(/files/([^/]+))", &StationPage::serve_download},
        {true, "/send", &StationPage::take_upload},
    };
    auto &http = server_->http;
    // On localhost, every request must name this machine: a page whose
    // name was pointed at 127.0.0.1 neither reads the events or files nor
    // sends.
    http.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
        // The whole value: a C string would end at a NUL and let
        // "127.0.0.1:PORT\0anything" pass for this machine.
        const auto host = req.headers.find("Host");
        if (!from_elsewhere(host == req.headers.end() ? std::string() : host->second))
            return httplib::Server::HandlerResponse::Unhandled;
        res.status = 403;
        res.set_content("not this station's address\n", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
    });
    for (const Route &r : routes) {
        auto handler = [this, h = r.handler](const httplib::Request &req, httplib::Response &res) {
            (this->*h)(req, res);
        };
        if (r.post)
            http.Post(r.pattern, handler);
        else
            http.Get(r.pattern, handler);
    }
}

void StationPage::serve_page(const httplib::Request &, httplib::Response &res) {
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", "no-store");
    res.set_content(station_page_html, "text/html; charset=utf-8");
}

void StationPage::serve_events(const httplib::Request &, httplib::Response &res) {
    if (viewers_.fetch_add(1) >= options_.max_viewers) {
        --viewers_;
        res.status = 503;
        res.set_content("too many viewers\n", "text/plain");
        return;
    }
    struct Viewer {
        StationFeed::Cursor cursor;
        bool greeted = false;
    };
    auto viewer = std::make_shared<Viewer>();
    viewer->cursor = feed_.join(backlog_lines);
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, viewer](std::size_t, httplib::DataSink &sink) {
            if (!viewer->greeted) {
                viewer->greeted = true;
                const std::string hello = snapshot();
                if (!sink.write(hello.data(), hello.size())) return false;
            }
            return send_events(viewer->cursor, sink);
        },
        [this](bool) { --viewers_; });
}

// What the feed holds for one viewer, or a keep-alive after a quiet wait;
// false when the viewer or the feed is gone.
bool StationPage::send_events(StationFeed::Cursor &cursor, httplib::DataSink &sink) {
    const auto batch = feed_.next(cursor, viewer_wait);
    if (batch.closed) return false;
    if (batch.skipped) {
        const std::string note = stationjson::sse("skipped", "{}");
        if (!sink.write(note.data(), note.size())) return false;
    }
    for (const auto &m : batch.messages)
        if (!sink.write(m->data(), m->size())) return false;
    if (batch.messages.empty()) {
        static constexpr std::string_view keep_alive = ":\n\n";
        if (!sink.write(keep_alive.data(), keep_alive.size())) return false;
    }
    return true;
}

void StationPage::serve_download(const httplib::Request &req, httplib::Response &res) {
    std::string path;
    {
        std::lock_guard g(files_mutex_);
        const auto it = downloads_.find(req.matches[1].str());
        if (it != downloads_.end()) path = it->second;
    }
    // Only a name this station wrote, as the regular file it wrote.
    std::error_code ec;
    if (path.empty() || !fs::is_regular_file(fs::symlink_status(path, ec))) {
        res.status = 404;
        res.set_content("no such received file\n", "text/plain");
        return;
    }
    try {
        const auto data = read_file(path);
        res.set_header("Content-Disposition",
                       "attachment; filename=\"" + strip_quotes(req.matches[1].str()) + "\"");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_content(reinterpret_cast<const char *>(data.data()), data.size(),
                        "application/octet-stream");
    } catch (const std::runtime_error &) {
        res.status = 404;
        res.set_content("no such received file\n", "text/plain");
    }
}

void StationPage::take_upload(const httplib::Request &req, httplib::Response &res) {
    const auto refuse = [&res](int status, const std::string &why) {
        res.status = status;
        res.set_content(why + "\n", "text/plain");
    };
    if (!options_.send) return refuse(403, "this station was not started with sending allowed");
    // A header no other site's page can make a browser send without
    // asking first (and nobody here answers that question).
    if (req.get_header_value("X-Chorus-Send") != "1")
        return refuse(403, "missing X-Chorus-Send header");
    const std::string name = fileframes::safe_name(req.get_param_value("name"));
    if (name.empty()) return refuse(400, "a file name is needed (name=...)");
    if (req.body.empty()) return refuse(400, "the file is empty");
    const std::string why =
        options_.send(name, std::vector<uint8_t>(req.body.begin(), req.body.end()));
    if (!why.empty()) return refuse(409, why);
    queue_status(name, "queued", std::to_string(req.body.size()) + " bytes");
    res.set_content("queued " + name + "\n", "text/plain");
}

std::string StationPage::snapshot() const {
    std::string s;
    {
        std::lock_guard g(live_mutex_);
        s = grid_message_ + session_message_;
    }
    std::lock_guard g(files_mutex_);
    for (const auto &f : files_) s += f.message;
    return s;
}

void StationPage::audio(std::span<const int16_t> samples) {
    meter_.add(samples);
    spectrum_.feed_all(samples, [&](const SpectrumLine &l) {
        feed_.publish(StationFeed::Stream::lines, stationjson::line(l, now()));
        if (++lines_since_level_ >= level_every_lines) {
            lines_since_level_ = 0;
            feed_.publish(StationFeed::Stream::lines, stationjson::level(meter_.take()));
        }
    });
    samples_ += samples.size();
}

void StationPage::receiver(Receiver::Event e, const ReceptionReport &report) {
    feed_.publish(StationFeed::Stream::events,
                  stationjson::receiver(e, report, now(), std::chrono::system_clock::now()));
}

void StationPage::file(const std::string &path, uint64_t bytes) {
    const fs::path p(path);
    std::error_code ec;
    // Standard output, or a file outside the folder (-o): listed, no link.
    const bool in_folder = fs::is_regular_file(fs::symlink_status(p, ec)) &&
                           fs::equivalent(p.parent_path().empty() ? fs::path(".") : p.parent_path(),
                                          options_.folder, ec);
    const std::string name = p.filename().string();
    const std::string message =
        stationjson::file(name, bytes, in_folder, std::chrono::system_clock::now());
    list_file(name, in_folder ? path : "", message);
    feed_.publish(StationFeed::Stream::events, message);
}

void StationPage::list_file(const std::string &name, const std::string &path, std::string message) {
    std::lock_guard g(files_mutex_);
    if (!path.empty()) downloads_[name] = path;
    files_.push_back({name, std::move(message)});
    if (files_.size() <= file_history) return;
    // The oldest file drops off the page, and its link with it unless a
    // file listed later has the same name.
    const std::string gone = files_.front().name;
    files_.pop_front();
    if (std::none_of(files_.begin(), files_.end(),
                     [&gone](const ListedFile &f) { return f.name == gone; }))
        downloads_.erase(gone);
}

void StationPage::packet(bool sent, std::string_view text, std::size_t bytes) {
    feed_.publish(StationFeed::Stream::events,
                  stationjson::packet(sent, text, bytes, std::chrono::system_clock::now()));
}

void StationPage::keying(bool on) {
    feed_.publish(StationFeed::Stream::events,
                  stationjson::keying(on, std::chrono::system_clock::now()));
}

void StationPage::queue_status(const std::string &name, std::string_view status,
                               const std::string &detail) {
    feed_.publish(StationFeed::Stream::events,
                  stationjson::queue(name, status, detail, std::chrono::system_clock::now()));
}

void StationPage::session(const SessionView &view) {
    // Live state, not history: it goes with the waterfall's lines, and a
    // new viewer gets the latest in its greeting. A new grid goes with the
    // events, whose history a new viewer reads to its end, the grid in use.
    const ToneGrid grid = tone_grid(view.modem);
    std::string message = stationjson::session(view);
    std::string regrid;
    {
        std::lock_guard g(live_mutex_);
        if (grid.tone_hz != grid_tones_) {
            grid_tones_ = grid.tone_hz;
            grid_message_ = stationjson::grid(grid, spectrum_.bin_hz(), spectrum_.bins(),
                                              spectrum_.line_seconds(), options_.send != nullptr);
            regrid = grid_message_;
        }
        session_message_ = message;
    }
    if (!regrid.empty()) feed_.publish(StationFeed::Stream::events, std::move(regrid));
    feed_.publish(StationFeed::Stream::lines, std::move(message));
}

void StationPage::note(std::string_view line) {
    feed_.publish(StationFeed::Stream::events,
                  stationjson::note(line, std::chrono::system_clock::now()));
}

}  // namespace chorus
