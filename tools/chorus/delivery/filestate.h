// Receptions kept on disk between sessions, so that a later reception of
// the same file (another recording, a repair send) adds to what an earlier
// one left.
//
// Layout (little-endian): the 8 bytes "chorusRS", a version byte, the
// receptions, and BLAKE2b-256 of everything before it. Per reception: id
// u64, length u32, block u16, groups u16; what is missing, as the text to
// give the sender (u16 length, bytes); manifests (u8 count; hash, name
// length u8, name); frames (u32 count; group u16, row u8, versions u8,
// each u16 length and bytes). The loader checks everything a frame from
// the air would be checked for: the state is only a file in a folder.
#ifndef CHORUS_TOOLS_FILESTATE_H
#define CHORUS_TOOLS_FILESTATE_H

#include <stdexcept>
#include <string>
#include <vector>

#include "base/error.h"
#include "delivery/reassembly.h"

namespace chorus::filestate {

inline constexpr uint8_t state_version = 1;
inline constexpr const char *suffix = ".chorus-state";

struct StateError : Error {
    using Error::Error;
};

fileframes::Bytes encode(const std::vector<const reassembly::FileAssembly *> &receptions);
// Throws StateError naming what is wrong; what names the source.
std::vector<reassembly::FileAssembly> decode(std::span<const uint8_t> bytes,
                                             const std::string &what);

// The state file of one file id in a receive folder.
std::string path_in(const std::string &folder, fileframes::FileId id);
// Reads and decodes a state file. Throws StateError.
std::vector<reassembly::FileAssembly> load(const std::string &path);

}  // namespace chorus::filestate

#endif
