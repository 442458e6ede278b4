/*
 * Makes and checks the trailers of link frames: a signed handshake on a connect or accept, a
 * counter and tag on the rest. SessionAuth holds the keys and counters of one session at either
 * end. ListenerGate decides, for each frame received, whether it is refused, passed, answered or
 * opens a session. On the listener's side a call goes through admit() and answer(), waits among
 * the pending calls until a tagged frame of it is admitted, becomes the running session in
 * began(), and is kept as the closed one by ended().
 */
#include "arq/arqauth.h"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>

namespace chorus::arq {

namespace {

// Labels that start every signed message, so that no signature made for
// one purpose (a file, a connect, an accept) stands for another.
constexpr std::string_view connect_label = "chorus link connect 2";
constexpr std::string_view accept_label = "chorus link accept 2";

// The bytes a signature covers: the label, the encoded frame without its last signature_size
// bytes, then extra. The payload must be at least that long, and the signature must be the last
// field of the encoding. Signer and verifier both build the message here, so a change to its order
// breaks the handshake between old and new stations.
Bytes signed_message(std::string_view label, std::span<const uint8_t> payload,
                     std::span<const uint8_t> extra = {}) {
    Bytes m(label.begin(), label.end());
    const auto covered = payload.first(payload.size() - signing::signature_size);
    m.insert(m.end(), covered.begin(), covered.end());
    m.insert(m.end(), extra.begin(), extra.end());
    return m;
}

std::array<uint8_t, tag_size> tag_of(const std::array<uint8_t, 32> &key,
                                     std::span<const uint8_t> payload) {
    const auto covered = payload.first(payload.size() - tag_size);
    // BLAKE2b gives no fewer than 16 bytes, so the hash is made at that size and its first
    // tag_size bytes become the tag.
    std::array<uint8_t, crypto_generichash_BYTES_MIN> full{};
    crypto_generichash(full.data(), full.size(), covered.data(), covered.size(), key.data(),
                       key.size());
    std::array<uint8_t, tag_size> tag{};
    std::copy_n(full.begin(), tag.size(), tag.begin());
    return tag;
}

std::string named(const Frame &f) {
    return std::string(kind_name(f.kind)) + " from " + f.from;
}

std::string key_text(signing::KeyId id) {
    return signing::key_id_text(id);
}

}  // namespace

SessionAuth SessionAuth::calling(std::shared_ptr<const LinkKeys> keys, const std::string &peer,
                                 uint16_t session) {
    if (!keys || !keys->own) throw std::invalid_argument("an authenticated call needs a key");
    signing::start_sodium();
    SessionAuth a;
    a.keys_ = std::move(keys);
    a.peer_ = peer;
    a.session_ = session;
    a.caller_ = true;
    // Made once per call: a connect sent again carries the same exchange key, by which the
    // listener's answers() knows the repeat.
    crypto_kx_keypair(a.mine_.data(), a.secret_.data());
    return a;
}

std::optional<SessionAuth> SessionAuth::answering(std::shared_ptr<const LinkKeys> keys,
                                                  const Frame &connect) {
    if (!keys || !keys->own || !connect.handshake)
        throw std::invalid_argument("an authenticated answer needs a key and a signed call");
    signing::start_sodium();
    SessionAuth a;
    a.keys_ = std::move(keys);
    a.peer_ = connect.from;
    a.session_ = connect.session;
    a.theirs_ = connect.handshake->exchange;
    crypto_kx_keypair(a.mine_.data(), a.secret_.data());
    // The listener takes the server side of crypto_kx and the caller the client side, so that the
    // rx key of one end is the tx key of the other. Both ends on the same side would refuse each
    // other's tags.
    const bool ok = crypto_kx_server_session_keys(a.rx_.data(), a.tx_.data(), a.mine_.data(),
                                                  a.secret_.data(), a.theirs_.data()) == 0;
    sodium_memzero(a.secret_.data(), a.secret_.size());
    if (!ok) return std::nullopt;
    a.keyed_ = true;
    return a;
}

bool SessionAuth::is(const std::string &peer, uint16_t session) const {
    return peer_ == peer && session_ == session;
}

// The exchange key tells a repeat of this call from a new call that happens to use the same
// session number. The signature is not looked at here; admit_connect() runs check_connect() first.
bool SessionAuth::answers(const Frame &connect) const {
    return !caller_ && connect.handshake && is(connect.from, connect.session) &&
           connect.handshake->exchange == theirs_;
}

Bytes SessionAuth::seal(Frame f) {
    if (opens_session(f.kind)) {
        const signing::StationKey &own = *keys_->own;
        f.handshake = Handshake{.key = own.id(), .exchange = mine_, .signature = {}};
        // Encoded with an empty signature to fix the layout; the signature is then written over
        // the last bytes, which it does not cover itself.
        Bytes out = encode(f);
        const auto message = f.kind == Kind::accept ? signed_message(accept_label, out, theirs_)
                                                    : signed_message(connect_label, out);
        const signing::Signature s = own.sign(message);
        std::copy(s.begin(), s.end(), out.end() - static_cast<long>(s.size()));
        return out;
    }
    if (!keyed_) throw std::logic_error("a tagged frame before the handshake");
    // The first counter sent is 1, above the receiver's initial 0. Every call uses up a number,
    // even if the frame is never sent: a caller seals a burst header twice, say as 5 and 6, and
    // sends 6. Gaps do no harm, but frames must go out in the order they were sealed.
    f.seal = Seal{.counter = ++sent_, .tag = {}};
    Bytes out = encode(f);
    const auto tag = tag_of(tx_, out);
    std::copy(tag.begin(), tag.end(), out.end() - static_cast<long>(tag.size()));
    return out;
}

std::string SessionAuth::check_accept(const Frame &f, std::span<const uint8_t> payload) {
    // The exchange secret is wiped by now, so the session keys cannot be derived again; a repeated
    // accept is only matched by its exchange key and changes nothing.
    if (keyed_)
        return f.handshake->exchange == theirs_
                   ? ""
                   : "an accept from " + f.from + " that answers another call";
    const auto &trust = keys_->trust;
    const signing::TrustedKey *key = trust.find(f.from, f.handshake->key);
    if (!key)
        return "an accept from " + f.from + " signed by key " + key_text(f.handshake->key) +
               ", which the trust file does not list for " + f.from;
    // mine_ is part of the signed message, so an accept recorded from another call does not verify
    // here.
    if (!signing::verify(key->key, signed_message(accept_label, payload, mine_),
                         f.handshake->signature))
        return "a FORGED accept: not signed by " + f.from + "'s key " + key_text(key->id);
    theirs_ = f.handshake->exchange;
    const bool ok = crypto_kx_client_session_keys(rx_.data(), tx_.data(), mine_.data(),
                                                  secret_.data(), theirs_.data()) == 0;
    // Returns before the secret is wiped and keyed_ is set, so a later accept can still complete
    // the handshake.
    if (!ok) return "an accept from " + f.from + " with an unusable key exchange";
    sodium_memzero(secret_.data(), secret_.size());
    keyed_ = true;
    return "";
}

std::string SessionAuth::admit(const Frame &f, std::span<const uint8_t> payload) {
    if (!f.authenticated())
        return "a plain " + named(f) + ": sessions with " + f.from + " are authenticated";
    if (f.handshake) {
        if (caller_ && f.kind == Kind::accept) return check_accept(f, payload);
        if (!caller_ && answers(f)) return "";
        return "a signed " + named(f) + " that is not of this session";
    }
    if (!keyed_) return "a tagged " + named(f) + " before the session's handshake";
    const auto tag = tag_of(rx_, payload);
    // The tag is checked before the counter, and received_ moves only after both: a forged frame
    // with a huge counter would otherwise shut out the real ones that follow. sodium_memcmp takes
    // the same time wherever the bytes differ.
    if (sodium_memcmp(tag.data(), f.seal->tag.data(), tag.size()) != 0)
        return "a FORGED " + named(f) + ": its tag is not the session's";
    // With 3 taken, 5 is accepted and 4 is then refused: lost frames leave gaps, but late ones do
    // not count.
    if (f.seal->counter <= received_)
        return "a REPLAYED " + named(f) + " (counter " + std::to_string(f.seal->counter) + ", " +
               std::to_string(received_) + " taken already)";
    received_ = f.seal->counter;
    return "";
}

// The frame must carry a handshake. An empty result alone does not mean the sender is proved;
// proved tells the two cases apart.
std::string check_connect(const Frame &f, std::span<const uint8_t> payload,
                          const signing::TrustFile &trust, bool &proved) {
    proved = false;
    if (!trust.lists(f.from)) return "";
    const signing::TrustedKey *key = trust.find(f.from, f.handshake->key);
    if (!key)
        return "a call from " + f.from + " signed by key " + key_text(f.handshake->key) +
               ", which the trust file does not list for " + f.from;
    if (!signing::verify(key->key, signed_message(connect_label, payload), f.handshake->signature))
        return "a FORGED call: not signed by " + f.from + "'s key " + key_text(key->id);
    proved = true;
    return "";
}

// The pointer is into the gate itself and holds only until began() or ended() changes the
// sessions.
SessionAuth *ListenerGate::session_of(const std::string &peer, uint16_t session) {
    if (current_ && current_->is(peer, session)) return &*current_;
    if (closed_ && closed_->is(peer, session)) return &*closed_;
    return nullptr;
}

ListenerGate::Decision ListenerGate::admit_connect(const Frame &f, std::span<const uint8_t> payload,
                                                   const std::string &peer) {
    if (!f.handshake) {
        if (keys_->trust.lists(f.from))
            return {Action::refuse, "a plain call from " + f.from + ", whose key is trusted"};
        if (current_ && peer == f.from)
            return {Action::refuse,
                    "a plain call from " + f.from + " during its authenticated session"};
        return {};
    }
    if (!keys_->own)
        return {Action::refuse,
                "a signed call from " + f.from + ", but this station has no key to answer it"};
    // Busy with another station: the session machine says so.
    if (!peer.empty() && peer != f.from) return {};
    bool proved = false;
    if (auto why = check_connect(f, payload, keys_->trust, proved); !why.empty())
        return {Action::refuse, why};
    // A repeated call of the running session: the machine answers it again.
    if (current_ && current_->answers(f)) return {};
    const auto held = std::find_if(pending_.begin(), pending_.end(),
                                   [&](const SessionAuth &p) { return p.answers(f); });
    // With no match this is pending_.size(), which answer() rejects, so a failed key exchange
    // below leaves no call chosen.
    chosen_ = static_cast<std::size_t>(held - pending_.begin());
    if (held == pending_.end()) {
        auto fresh = SessionAuth::answering(keys_, f);
        if (!fresh)
            return {Action::refuse, "a call from " + f.from + " with an unusable key exchange"};
        // The oldest call goes first. With four held, one is erased, the new one is added and
        // chosen_ becomes 3; it must be set after the erase, which shifts the indexes.
        if (pending_.size() >= max_pending) pending_.erase(pending_.begin());
        pending_.push_back(std::move(*fresh));
        chosen_ = pending_.size() - 1;
    }
    const std::string key = key_text(f.handshake->key);
    return {Action::answer,
            proved ? "signed call from " + f.from + " (key " + key + ") answered"
                   : "call from " + f.from + " signed by key " + key +
                         ", which the trust file does not list: answered, the caller unproved"};
}

ListenerGate::Decision ListenerGate::admit(const Frame &f, std::span<const uint8_t> payload,
                                           const std::string &peer) {
    if (!keys_)
        return f.authenticated()
                   ? Decision{Action::refuse, "an authenticated " + named(f) +
                                                  ": this station has no key to take part"}
                   : Decision{};
    if (f.kind == Kind::connect) return admit_connect(f, payload, peer);
    if (f.kind == Kind::accept) return {};  // the machine refuses it: not a caller's frame
    if (!f.authenticated()) {
        if (keys_->trust.lists(f.from))
            return {Action::refuse,
                    "a plain " + named(f) + ", whose key is trusted: it must be authenticated"};
        if (current_ && peer == f.from)
            return {Action::refuse, "a plain " + named(f) + " in its authenticated session"};
        return {};
    }
    if (SessionAuth *s = session_of(f.from, f.session)) {
        if (auto why = s->admit(f, payload); !why.empty()) return {Action::refuse, why};
        return {};
    }
    std::string why = "an authenticated " + named(f) + " of no session known here";
    // Several pending calls may share peer and session number, differing in exchange keys, so each
    // is tried until a tag fits. That admit() also takes the counter: the frame must not be
    // admitted a second time.
    for (std::size_t i = 0; i < pending_.size(); ++i) {
        if (!pending_[i].is(f.from, f.session)) continue;
        why = pending_[i].admit(f, payload);
        if (why.empty()) {
            chosen_ = i;
            return {Action::open, ""};
        }
    }
    return {Action::refuse, why};
}

Bytes ListenerGate::seal(const Frame &f) {
    if (!keys_) return encode(f);
    if (current_ && current_->is(f.to, f.session)) return current_->seal(f);
    if (closed_ && closed_->is(f.to, f.session)) return closed_->seal(f);
    return encode(f);
}

// Must follow the admit() that said to answer, before another call changes chosen_. A repeated
// call finds its pending entry again, so its new accept carries the same exchange key as the
// first.
Bytes ListenerGate::answer(const Frame &accept) {
    if (chosen_ >= pending_.size() || !pending_[chosen_].is(accept.to, accept.session))
        throw std::logic_error("no call to answer");
    return pending_[chosen_].seal(accept);
}

void ListenerGate::began(const std::string &peer, uint16_t session) {
    if (chosen_ < pending_.size() && pending_[chosen_].is(peer, session)) {
        current_ = std::move(pending_[chosen_]);
        // The other calls answered were replays or are outdated now.
        pending_.clear();
    } else if (!(current_ && current_->is(peer, session))) {
        // A session opened by a plain call: without this reset, the old session's keys would still
        // make the gate refuse its peer's plain frames.
        current_.reset();
    }
}

void ListenerGate::ended() {
    if (!current_) return;
    closed_ = std::move(current_);
    // A moved-from optional still counts as holding a value, so it must be emptied, or
    // session_of() would go on looking at it.
    current_.reset();
}

}  // namespace chorus::arq
