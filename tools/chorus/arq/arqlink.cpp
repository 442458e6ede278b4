/*
 * Bounds the time an end waits for a reply, and filters the link frames it takes from the air
 * before its state machine sees them.
 */
#include "arq/arqlink.h"

#include "arq/arqladder.h"

namespace chorus::arq {

double reply_wait(const LinkTiming &t, bool authenticated, uint8_t rung) {
    Frame longest =
        make_frame(Kind::answer, 0, std::string(max_call, 'X'), std::string(max_call, 'X'));
    longest.answer.request = std::string(max_request, '1');
    // An empty seal stands in for the real one, so the frame measured has the length of an
    // authenticated reply.
    if (authenticated) longest.seal = Seal{};
    const std::vector<Bytes> one{encode(longest)};
    return air_seconds(rung, one) + t.reply_slack;
}

std::optional<Frame> take_link_frame(std::span<const uint8_t> payload, const std::string &own_call,
                                     Refusals &refused, const LinkLog &log) {
    auto f = parse(payload);
    if (!f) {
        ++refused.malformed;
        if (log) log("refused a malformed link frame");
        return std::nullopt;
    }
    if (f->from == own_call) return std::nullopt;  // our own, heard back
    return f;
}

}  // namespace chorus::arq
