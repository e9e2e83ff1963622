/*
 * Checks block sizes against fixed lists and compares the fast search with the plain rule on
 * seeded data. cut_file is the common path for the file tests: it drains a chunker, checks that
 * offsets are contiguous, and returns the sizes with, if asked, a digest of each block.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "lib/chunker.h"
#include "lib/verify.h"
#include "support/fixtures.h"

namespace talvenor {
namespace {

// Appends to hashes without clearing it, so the caller passes an empty vector to get the digests
// of one file.
std::vector<std::uint32_t> cut_file(const std::filesystem::path& path, std::vector<std::string>* hashes = nullptr) {
    int fd = ::open(path.c_str(), O_RDONLY);
    std::vector<std::uint32_t> sizes;
    std::uint64_t offset = 0;
    Chunker chunker = chunks(fd);
    while (true) {
        auto block = chunker.next();
        // The streamed message is evaluated only when the check fails, so error() is not called on
        // a result that holds a value.
        EXPECT_TRUE(block) << block.error().text();
        if (!block || !*block) break;
        EXPECT_EQ((*block)->offset, offset);
        offset += (*block)->length;
        sizes.push_back((*block)->length);
        if (hashes) hashes->push_back(digest((*block)->bytes));
    }
    ::close(fd);
    return sizes;
}

// The state stays below 2^31, so the 64-bit product cannot overflow. The first state, 1103527590,
// gives the byte 198.
std::string generator_file(std::size_t n) {
    std::string out(n, '\0');
    std::uint64_t x = 1;
    for (std::size_t k = 0; k < n; ++k) {
        x = (x * 1103515245 + 12345) % (std::uint64_t{1} << 31);
        out[k] = static_cast<char>((x >> 16) & 0xff);
    }
    return out;
}

TEST(ChunkerVectors, PublishedSizes) {
    struct Case { const char* name; std::string content; std::vector<std::uint32_t> sizes; };
    const Case cases[] = {
        {"empty", "", {}},
        {"small file is one block", std::string(65536, 'x'), {65536}},
        {"zeros never cut", std::string(3158073, '\0'), {1048576, 1048576, 1048576, 12345}},
        {"generator", generator_file(4194304),
         {273118, 401263, 393179, 335823, 515263, 355321, 149664, 289153, 95072, 374900, 412639, 332228, 137438, 129243}},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        test::write_file(dir / "f", c.content);
        EXPECT_EQ(cut_file(dir / "f"), c.sizes) << c.name;
    }
}

TEST(ChunkerVectors, InsertionNearTheStartKeepsLaterBlocks) {
    test::TempDir dir;
    std::string original = test::seeded_text(6 << 20, 7);
    std::string shifted = original;
    shifted.insert(1000, "inserted bytes");
    test::write_file(dir / "a", original);
    test::write_file(dir / "b", shifted);
    std::vector<std::string> a, b;
    cut_file(dir / "a", &a);
    cut_file(dir / "b", &b);
    ASSERT_GT(a.size(), 4u);
    std::size_t shared = 0;
    // Counts from the end because the 14 inserted bytes move offsets and may change the number of
    // blocks. Digests carry no offset, so unchanged blocks still match.
    for (std::size_t i = 1; i <= a.size() && i <= b.size(); ++i)
        if (a[a.size() - i] == b[b.size() - i]) ++shared;
    EXPECT_GE(shared, a.size() - 2) << "only the blocks before the first common cut differ";
}

TEST(ChunkerVectors, FastSearchEqualsThePlainRule) {
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
        auto bytes = test::seeded_bytes(MAX_CUT, seed);
        // Low-entropy variants make cuts land early and late as well.
        if (seed % 3 == 0)
            for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] &= 0x0f;
        for (std::size_t n : {std::size_t{65537}, std::size_t{262143}, std::size_t{262144}, std::size_t{262145},
                              std::size_t{700001}, MAX_CUT})
            ASSERT_EQ(cut({bytes.data(), n}), cut_scalar({bytes.data(), n})) << "seed " << seed << " n " << n;
    }
}

} // namespace
} // namespace talvenor
