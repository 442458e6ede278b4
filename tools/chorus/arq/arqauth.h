// Authenticated ARQ links: who may end, steer or answer a session.
//
// Anyone can transmit, and a link frame names its sender only by a call
// sign. Between two stations that hold keys, a session is therefore opened
// by a signed handshake and every later frame carries a tag that only the
// two ends can make:
//
//   connect  caller's key id, a fresh X25519 key, Ed25519 signature
//   accept   listener's key id, a fresh X25519 key, Ed25519 signature
//            (over the accept and the caller's X25519 key)
//   then     counter and an 8-byte tag (BLAKE2b keyed with the direction's
//            key, over the frame), counters growing in each direction
//
// The two X25519 keys give both ends a pair of session keys that nobody
// else can compute (libsodium's crypto_kx); they key the tags and nothing
// else. Nothing is encrypted: every field stays readable on the air.
// Signing every frame would also prove its sender, but at 64 bytes a frame
// (1.5 s each at the control setting) and without freshness; a tag is 12
// bytes with its counter, and the session keys come from fresh exchange
// keys, so a recorded frame of another session has no valid tag in this
// one, and a replayed frame of this one an old counter.
//
// A recorded connect can be played again, and the listener cannot tell it
// from a new one. It answers it, but opens the session (ending any running
// one) only when a frame with a valid tag under the new keys follows: only
// the station that made the connect can make one.
//
// Who must authenticate: a caller, when its trust file lists the station it
// calls; a listener refuses plain frames from every station its trust file
// lists, and from the peer of an authenticated session. A signed call from
// a station the trust file does not list is answered (its signature cannot
// be checked) and the session is still protected from third stations.
#ifndef CHORUS_TOOLS_ARQAUTH_H
#define CHORUS_TOOLS_ARQAUTH_H

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "arq/arqframe.h"
#include "delivery/stationkey.h"
#include "delivery/trustfile.h"

namespace chorus::arq {

// A station's keys for its links and files: its own (to sign), and the
// peers' it trusts.
struct LinkKeys {
    std::optional<signing::StationKey> own;
    signing::TrustFile trust;
};

// The authentication of one session, at either end.
class SessionAuth {
public:
    // The caller of peer: a fresh exchange key. keys must hold our own key;
    // the accept must be signed by a key its trust file lists for peer.
    static SessionAuth calling(std::shared_ptr<const LinkKeys> keys, const std::string &peer,
                               uint16_t session);
    // The listener, answering a connect whose handshake has been checked
    // (check_connect()): a fresh exchange key and the session keys; nullopt
    // when the caller's exchange key is unusable.
    static std::optional<SessionAuth> answering(std::shared_ptr<const LinkKeys> keys,
                                                const Frame &connect);

    // Our frame with its trailer: the signed handshake on a connect or
    // accept, a counter and tag on any other (once the keys are known).
    Bytes seal(Frame f);
    // A frame of the other end, parsed from payload: "" when it is
    // authentic, else why it is refused. A caller's first accept is checked
    // against the peer's keys and gives the session keys.
    std::string admit(const Frame &f, std::span<const uint8_t> payload);

    // The same session: the peer, the session number and, for a connect,
    // the caller's exchange key.
    bool is(const std::string &peer, uint16_t session) const;
    bool answers(const Frame &connect) const;
    bool established() const { return keyed_; }

private:
    SessionAuth() = default;
    std::string check_accept(const Frame &f, std::span<const uint8_t> payload);

    std::shared_ptr<const LinkKeys> keys_;
    std::string peer_;
    uint16_t session_ = 0;
    bool caller_ = false;
    std::array<uint8_t, exchange_key_size> mine_{}, theirs_{};
    std::array<uint8_t, 32> secret_{};
    std::array<uint8_t, 32> rx_{}, tx_{};
    bool keyed_ = false;
    uint32_t sent_ = 0;      // the last counter sent
    uint32_t received_ = 0;  // the highest counter taken
};

// Checks a signed connect against the trust file: "" when its signature
// is that of a key listed for its sender, or when the trust file lists no
// key for the sender (proved is then false); else why it is refused.
std::string check_connect(const Frame &f, std::span<const uint8_t> payload,
                          const signing::TrustFile &trust, bool &proved);

// The listener's gate: which frames pass to the session machine, which
// are refused, and the handshakes answered before a session opens.
class ListenerGate {
public:
    // keys may be null: every frame passes, as without authentication.
    explicit ListenerGate(std::shared_ptr<const LinkKeys> keys) : keys_(std::move(keys)) {}

    enum class Action {
        pass,    // to the session machine as it is
        refuse,  // why says why
        answer,  // a signed call: send seal(accept) and wait for its first tagged frame
        open,    // the first tagged frame of an answered call: open its session, then pass it
    };
    struct Decision {
        Action action = Action::pass;
        std::string why;
    };
    // A frame to this station; peer: that of the running session, "" when
    // none.
    Decision admit(const Frame &f, std::span<const uint8_t> payload, const std::string &peer);
    // Our frame, with the trailer its session needs (none for a plain one).
    Bytes seal(const Frame &f);
    // The accept that answers the call admit() last said to answer.
    Bytes answer(const Frame &accept);
    // The session machine opened a session (after open, or a plain call).
    void began(const std::string &peer, uint16_t session);
    // The session ended: its keys stay only to confirm a repeated disconnect.
    void ended();

private:
    SessionAuth *session_of(const std::string &peer, uint16_t session);
    Decision admit_connect(const Frame &f, std::span<const uint8_t> payload,
                           const std::string &peer);

    // Calls answered but not yet opened, a few: a replayed call must not
    // push out the one a real caller is about to open.
    static constexpr std::size_t max_pending = 4;

    std::shared_ptr<const LinkKeys> keys_;
    std::optional<SessionAuth> current_, closed_;
    std::vector<SessionAuth> pending_;
    // The pending call that admit() last said to answer or open.
    std::size_t chosen_ = 0;
};

}  // namespace chorus::arq

#endif
