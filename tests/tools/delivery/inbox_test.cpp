// Receptions kept in a receive folder: a state is written again only when
// its reception got something new, and removed once the reception is done
// with, so that many receptions kept cost nothing each time one ends.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/randombytes.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "delivery/inbox.h"

namespace {

namespace ff = chorus::fileframes;
namespace ra = chorus::reassembly;
namespace fs = std::filesystem;

struct Folder {
    Folder() {
        std::string name = (fs::temp_directory_path() / "chorus-inbox-XXXXXX").string();
        path = mkdtemp(name.data());
    }
    ~Folder() { fs::remove_all(path); }
    fs::path path;
};

chorus::InboxOptions quietly_into(const fs::path &folder) {
    chorus::InboxOptions o;
    o.folder = folder.string();
    o.quiet = true;
    return o;
}

// The file behind a name: a state written again is a new file renamed
// over the old one.
ino_t inode(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(Inbox, OnlyStatesThatChangedAreWrittenAgain) {
    Folder folder;
    std::FILE *quiet = std::fopen("/dev/null", "w");
    const auto a = ff::make_frames(random_bytes(1000, 1), "a.bin", 128, 0);
    const auto b = ff::make_frames(random_bytes(1000, 2), "b.bin", 128, 0);
    ra::Reassembly held;
    for (const auto *f :
         {&a.manifest_frame, &a.data_frames[0], &b.manifest_frame, &b.data_frames[0]})
        held.add(*f);
    {
        chorus::Inbox inbox(quietly_into(folder.path), quiet);
        ASSERT_TRUE(inbox.keep(held.pending()));
        const auto a_state = inbox.state_path(a.id()), b_state = inbox.state_path(b.id());
        const ino_t a_first = inode(a_state), b_first = inode(b_state);
        ASSERT_NE(a_first, 0u);
        ASSERT_NE(b_first, 0u);
        held.add(a.data_frames[1]);
        held.add(b.data_frames[0]);  // a duplicate adds nothing
        ASSERT_TRUE(inbox.keep(held.pending()));
        EXPECT_NE(inode(a_state), a_first) << "a got a frame";
        EXPECT_EQ(inode(b_state), b_first) << "b got nothing new";
    }
    // A later session loads both and, with nothing new, writes neither; a
    // reception it gives up loses its state.
    chorus::Inbox later(quietly_into(folder.path), quiet);
    const auto b_state = later.state_path(b.id());
    const ino_t b_kept = inode(b_state);
    ra::Reassembly again;
    const auto merged = again.merge(later.load_state());
    EXPECT_EQ(merged.held.size(), 2u);
    again.erase({a.id(), a.manifest.geo});
    ASSERT_TRUE(later.keep(again.pending()));
    EXPECT_FALSE(fs::exists(later.state_path(a.id())));
    EXPECT_EQ(inode(b_state), b_kept);
    std::fclose(quiet);
}

}  // namespace
