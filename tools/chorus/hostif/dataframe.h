// Framing on the data port.
//
// Host to TNC: a 2-byte big-endian length, then that many bytes of data to
// send over the link. TNC to host: a 2-byte big-endian length, then a
// 3-letter tag saying what the data is ("ARQ": received over the link,
// "FEC": received unconnected, "ERR": received with errors, "IDF": an
// identification heard), then the data; the length counts tag and data.
//
// A host hands each received frame to one read of its caller and fails
// when the frame is longer than that read's buffer (typically a 4 KiB
// buffer, part of which may be in use), so data for the host goes out in
// frames of at most max_payload_to_host bytes.
#ifndef CHORUS_TOOLS_HOSTIF_DATAFRAME_H
#define CHORUS_TOOLS_HOSTIF_DATAFRAME_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace chorus::hostif {

enum class DataTag { arq, fec, err, idf };

inline constexpr std::size_t length_prefix_bytes = 2;
inline constexpr std::size_t tag_bytes = 3;
inline constexpr std::size_t max_payload_to_host = 1024;
// The length field's own limit: the most a host can put in one frame.
inline constexpr std::size_t max_payload_from_host = 0xFFFF;

std::string_view tag_text(DataTag tag);

// The frames that carry payload to the host, back to back, the payload cut
// into pieces of at most max_chunk bytes (1 to max_payload_to_host). An
// empty payload gives no frame: an empty one would read as end of data.
std::vector<std::uint8_t> encode_to_host(DataTag tag, std::span<const std::uint8_t> payload,
                                         std::size_t max_chunk = max_payload_to_host);

// Reassembles the frames a host sends, from reads split anywhere. A frame
// longer than the limit is not stored: its bytes are skipped as they come
// and it is reported once, when its length arrives, so the stream stays in
// step and memory stays bounded by the limit.
class HostDataReader {
public:
    explicit HostDataReader(std::size_t max_payload_bytes = max_payload_from_host)
        : limit_(max_payload_bytes) {}

    struct Handlers {
        std::function<void(std::span<const std::uint8_t> payload)> on_payload;
        std::function<void(std::size_t declared_bytes)> on_oversized;
    };

    // Calls on_payload for every frame completed in this chunk (an empty
    // frame too: the host still waits for its BUFFER answer).
    void feed(std::span<const std::uint8_t> bytes, const Handlers &handlers);

private:
    std::size_t take_header(std::span<const std::uint8_t> bytes, const Handlers &handlers);
    std::size_t take_body(std::span<const std::uint8_t> bytes, const Handlers &handlers);

    std::size_t limit_;
    std::uint8_t header_[length_prefix_bytes]{};
    std::size_t header_filled_ = 0;
    std::size_t body_left_ = 0;  // bytes of the current frame still to come
    bool skipping_ = false;      // the current frame is over the limit
    bool in_body_ = false;
    std::vector<std::uint8_t> body_;
};

}  // namespace chorus::hostif

#endif
