// Whatever a browser or anyone else sends the station page, through the
// server's own request parsing and the page's handlers: an HTTP answer or
// none, a request that does not name this machine gets nothing but 403,
// and no file is served but the one this station received. "@@" in the
// input stands for the page's port, so that seeds can name this machine.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzzinput.h"
#include "station/stationpage.h"

namespace {

struct Page {
    Page() {
        std::string name = (std::filesystem::temp_directory_path() / "chorus-fuzz-XXXXXX").string();
        folder = mkdtemp(name.data());
        std::ofstream(folder / "secret.txt") << "NOT-RECEIVED";
        std::ofstream(folder / "got.txt") << "received over the air";
        chorus::StationPageOptions o;
        o.folder = folder.string();
        o.max_viewers = 0;  // an event stream would wait for events
        o.max_upload = 4096;
        o.send = [](const std::string &, std::vector<uint8_t>) { return std::string(); };
        page = std::make_unique<chorus::StationPage>(8000, o);
        page->file((folder / "got.txt").string(), 21);
    }
    ~Page() {
        page.reset();
        std::filesystem::remove_all(folder);
    }
    std::filesystem::path folder;
    std::unique_ptr<chorus::StationPage> page;
};

// Whether any Host header of the request's head (up to its first empty
// CR LF line) names this machine: header names and host names in any case,
// the value with blanks around it, lines ended by CR LF or LF alone, as a
// lenient server reads them.
bool names_this_machine(const std::string &request, const std::string &port) {
    std::string head = request.substr(0, request.find("\r\n\r\n"));
    for (char &c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::size_t at = 0; at < head.size();) {
        const std::size_t end = std::min(head.find('\n', at), head.size());
        std::string line = head.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.starts_with("host:")) continue;
        const auto first = line.find_first_not_of(" \t", 5);
        if (first == std::string::npos) continue;
        const std::string host = line.substr(first, line.find_last_not_of(" \t") + 1 - first);
        for (const char *name : {"127.0.0.1:", "localhost:", "[::1]:"})
            if (host == name + port) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    static Page p;
    std::string request(reinterpret_cast<const char *>(data), size);
    const std::string port = std::to_string(p.page->port());
    for (std::size_t at; (at = request.find("@@")) != std::string::npos;)
        request.replace(at, 2, port);
    const std::string response = p.page->answer(request);
    if (response.empty()) return 0;
    FUZZ_CHECK(response.starts_with("HTTP/1.1 "));
    // The unreceived file's text, unless the request carried it (an error
    // may quote what it refused).
    if (request.find("NOT-RECEIVED") == std::string::npos)
        FUZZ_CHECK(response.find("NOT-RECEIVED") == std::string::npos);
    if (!names_this_machine(request, port)) FUZZ_CHECK(!response.starts_with("HTTP/1.1 200"));
    return 0;
}
