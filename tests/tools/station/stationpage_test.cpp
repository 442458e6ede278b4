#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "station/stationfeed.h"
#include "station/stationjson.h"
#include "station/stationpage.h"
#include "station/tuningline.h"

namespace chorus {
namespace {

using namespace std::chrono_literals;
using Stream = StationFeed::Stream;

std::string joined(const StationFeed::Batch &b) {
    std::string s;
    for (const auto &m : b.messages) s += *m;
    return s;
}

TEST(StationFeed, ViewersReadTheirOwnWayThroughFixedRings) {
    StationFeed feed(3, 2);
    for (int i = 0; i < 5; ++i) feed.publish(Stream::events, "e" + std::to_string(i));
    feed.publish(Stream::lines, "l0");
    // A newcomer gets the events still held and the backlog of lines.
    auto fresh = feed.join(1);
    auto b = feed.next(fresh, 0ms);
    EXPECT_EQ(joined(b), "e2e3e4l0");
    EXPECT_FALSE(b.skipped);
    // Nothing new: the wait ends empty after its time-out.
    EXPECT_TRUE(feed.next(fresh, 10ms).messages.empty());

    // A viewer that falls behind skips to the oldest held, never piling up.
    for (int i = 0; i < 10; ++i) feed.publish(Stream::lines, "L" + std::to_string(i));
    b = feed.next(fresh, 0ms);
    EXPECT_TRUE(b.skipped);
    EXPECT_EQ(joined(b), "L8L9");

    feed.close();
    EXPECT_TRUE(feed.next(fresh, 1000ms).closed);
}

TEST(StationJson, HostileTextStaysText) {
    struct Case {
        std::string in, out;
    };
    for (const auto &c : {Case{"plain.txt", "\"plain.txt\""}, Case{"a\"b\\c", "\"a\\\"b\\\\c\""},
                          Case{std::string("nl\n\x01", 4), "\"nl\\u000a\\u0001\""},
                          Case{"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},  // UTF-8 kept
                          Case{"bad\xff\xc3", "\"bad\\ufffd\\ufffd\""},        // not UTF-8
                          Case{"</script><b>", "\"</script><b>\""}})  // the page uses textContent
        EXPECT_EQ(stationjson::quote(c.in), c.out);
    // Text from the air in every message that carries it: a packet's
    // monitor line, a session's peer and file names, a log line.
    const std::string hostile = "N1BBB>APRS: <b>\"x\x01\xff";
    const std::string escaped = "\"N1BBB>APRS: <b>\\\"x\\u0001\\ufffd\"";
    const stationjson::Utc at{};
    SessionView v;
    v.peer = hostile;
    v.files.push_back({hostile, 1, "receiving", 0});
    for (const std::string &message : {stationjson::packet(false, hostile, 22, at),
                                       stationjson::note(hostile, at), stationjson::session(v)})
        EXPECT_NE(message.find(escaped), std::string::npos) << message;
    // A long packet is cut to what a page shows.
    const std::string long_line(5000, 'x');
    const std::string cut = stationjson::packet(true, long_line, 5000, at);
    EXPECT_NE(cut.find(std::string(stationjson::max_packet_text, 'x') + "...\""),
              std::string::npos);
    EXPECT_LT(cut.size(), stationjson::max_packet_text + 200);
}

// Every event carries the station's time, so that a page opened later
// shows when things happened.
TEST(StationJson, EventsCarryTheStationsTimeInUtc) {
    using namespace std::chrono;
    const stationjson::Utc at = sys_days{2024y / May / 1} + 17h + 25min + 56s + 123ms;
    EXPECT_EQ(stationjson::utc(at), "2024-05-01T17:25:56.123Z");
    EXPECT_EQ(stationjson::utc(sys_days{2000y / January / 1}), "2000-01-01T00:00:00.000Z");
    const std::string stamp = "\"utc\":\"2024-05-01T17:25:56.123Z\"";
    for (const std::string &message :
         {stationjson::receiver(Receiver::Event::lost, ReceptionReport{}, 3.5, at),
          stationjson::file("a.bin", 10, true, at), stationjson::packet(true, "p", 1, at),
          stationjson::keying(true, at), stationjson::queue("a.bin", "sent", "", at),
          stationjson::note("line", at)})
        EXPECT_NE(message.find(stamp), std::string::npos) << message;
}

TEST(WebAddress, PortAloneIsLocalAndAddressesAreParsed) {
    struct Case {
        std::string text, host;
        unsigned port;
        bool local;
    };
    for (const auto &c :
         {Case{"8080", "127.0.0.1", 8080, true}, Case{"0", "127.0.0.1", 0, true},
          Case{"localhost:1", "localhost", 1, true}, Case{"0.0.0.0:80", "0.0.0.0", 80, false},
          Case{"any:80", "0.0.0.0", 80, false}, Case{"[::1]:99", "::1", 99, true}}) {
        const auto a = parse_web_address(c.text);
        EXPECT_EQ(a.host, c.host) << c.text;
        EXPECT_EQ(a.port, c.port) << c.text;
        EXPECT_EQ(a.local(), c.local) << c.text;
    }
    for (const char *bad : {"", "http", "70000", ":80", "1.2.3.4:", "12345678"})
        EXPECT_THROW(parse_web_address(bad), std::invalid_argument) << bad;
}

struct PageInFolder {
    PageInFolder() {
        std::string name = (std::filesystem::temp_directory_path() / "chorus-page-XXXXXX").string();
        folder = mkdtemp(name.data());
        StationPageOptions o;
        o.folder = folder.string();
        page.emplace(8000, o);
        host = "127.0.0.1:" + std::to_string(page->port());
    }
    ~PageInFolder() {
        page.reset();
        std::filesystem::remove_all(folder);
    }
    // A file as the station writes one and tells the page.
    void receive(const std::string &name) {
        std::ofstream(folder / name) << name;
        page->file((folder / name).string(), name.size());
    }
    std::string get(const std::string &path, const std::string &host_header) {
        return page->answer("GET " + path + " HTTP/1.1\r\nHost: " + host_header +
                            "\r\nConnection: close\r\n\r\n");
    }
    std::filesystem::path folder;
    std::optional<StationPage> page;
    std::string host;
};

int status_of(const std::string &response) {
    return response.size() > 12 ? std::stoi(response.substr(9, 3)) : 0;
}

// A page whose name was pointed at 127.0.0.1 runs in the viewer's browser
// as another site: whatever it asks for, it gets nothing.
TEST(StationPage, OnlyRequestsNamingThisMachineAreAnswered) {
    PageInFolder f;
    f.receive("report.txt");
    const std::string port = f.host.substr(f.host.find(':'));
    for (const std::string path : {"/", "/files/report.txt", "/events"})
        for (const std::string &host :
             {"rebind.example" + port, std::string("127.0.0.1"), std::string(), "evil" + port,
              "127.0.0.1" + port + std::string("\0.evil", 6)})
            EXPECT_EQ(status_of(f.get(path, host)), 403) << path << " Host: " << host;
    EXPECT_EQ(status_of(f.get("/", "localhost" + port)), 200);
    const std::string file = f.get("/files/report.txt", f.host);
    EXPECT_EQ(status_of(file), 200);
    EXPECT_NE(file.find("\r\n\r\nreport.txt"), std::string::npos) << file;
}

TEST(StationPage, AFileOffThePageLosesItsDownloadLink) {
    PageInFolder f;
    for (int i = 0; i <= 100; ++i) f.receive("f" + std::to_string(i) + ".txt");
    EXPECT_EQ(status_of(f.get("/files/f0.txt", f.host)), 404) << "the oldest, off the page";
    EXPECT_EQ(status_of(f.get("/files/f1.txt", f.host)), 200);
    EXPECT_EQ(status_of(f.get("/files/f100.txt", f.host)), 200);
    // A name written again stays linked while any listing of it is shown.
    f.receive("f1.txt");
    f.receive("f101.txt");
    EXPECT_EQ(status_of(f.get("/files/f1.txt", f.host)), 200);
}

TEST(TuningLine, ToneShowsInItsCellAndTheOffsetIsPrinted) {
    const ToneGrid grid = tone_grid(ModemSettings::receiver({}));
    const double bin_hz = 8000.0 / 1024;
    SpectrumLine line(513, -100.0f);
    // A strong tone on data tone 5, noise elsewhere.
    line[static_cast<std::size_t>(grid.tone_hz[5] / bin_hz + 0.5)] = -20.0f;
    TuningView view;
    view.state = "locked";
    view.heard = true;
    view.offset_hz = 12.5;
    const std::string s = render_tuning(line, bin_hz, grid, view, 40, false, false);
    ASSERT_EQ(s.front(), '|');
    const std::string cells = s.substr(1, 40);
    EXPECT_EQ(std::count(cells.begin(), cells.end(), '#'), 1) << s;
    EXPECT_EQ(std::count(cells.begin(), cells.end(), ' '), 39) << s;
    // The tone's cell is where tone 5 lies in the band shown.
    const double lo = grid.bottom_hz - 150, hi = grid.top_hz + 150;
    const auto expect = static_cast<std::size_t>((grid.tone_hz[5] - lo) / ((hi - lo) / 40));
    EXPECT_EQ(cells.find('#'), expect) << s;
    EXPECT_NE(s.find("locked"), std::string::npos);
    EXPECT_NE(s.find("+12.5 Hz"), std::string::npos);
}

}  // namespace
}  // namespace chorus
