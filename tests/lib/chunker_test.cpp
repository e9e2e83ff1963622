/*
 * Checks how a byte stream is split into blocks, from two sides: the streaming Chunker over real
 * descriptors, and the search function cut against the plain cut_scalar. drain collects a
 * chunker's blocks as owned Pieces, and blocks_of does so for bytes put in a temporary file, which
 * gives the other streaming tests their reference. The search tests mostly start from zeros, which
 * hold no match of their own, and use plant to rewrite three bytes so that a chosen position
 * matches. Block lengths and hashes are both compared, since a search could stop at the right
 * place with the wrong hash.
 */
#include "lib/chunker/chunker.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lib/chunker/chunker_gear.h"
#include "support/fixtures.h"

namespace talvenor {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Owns a copy of the bytes, because a Block only points into the chunker's buffer, where later
// calls may move them. The default comparison covers offset, hash and bytes together.
struct Piece {
    std::uint64_t offset;
    std::uint64_t hash;
    Bytes bytes;
    bool operator==(const Piece&) const = default;
};

// Every block of the stream, checked to be contiguous on the way.
std::vector<Piece> drain(Chunker& chunker, std::uint64_t offset = 0) {
    std::vector<Piece> pieces;
    while (true) {
        auto next = chunker.next();
        // next() has three outcomes: an error, an empty optional at the end of the stream, or a
        // block. The outer test sees the error, the inner one the end.
        if (!next) {
            ADD_FAILURE() << next.error().text();
            break;
        }
        if (!*next) break;
        const Block& block = **next;
        EXPECT_EQ(block.offset, offset);
        EXPECT_EQ(block.length, block.bytes.size());
        // An empty block makes no progress, so going on could loop forever.
        if (block.length == 0) {
            ADD_FAILURE() << "empty block at " << offset;
            break;
        }
        EXPECT_LE(block.length, MAX_CUT);
        offset += block.length;
        pieces.push_back({block.offset, block.hash, Bytes(block.bytes.begin(), block.bytes.end())});
    }
    return pieces;
}

class File {
public:
    File(const std::filesystem::path& path, int flags = O_RDONLY) : fd_(::open(path.c_str(), flags | O_CLOEXEC)) {
        EXPECT_GE(fd_, 0) << path;
    }
    ~File() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

// The pieces hold copies, so they stay valid after the chunker, the descriptor and the temporary
// directory are gone.
std::vector<Piece> blocks_of(const Bytes& content) {
    test::TempDir dir;
    test::write_file(dir / "f", {reinterpret_cast<const char*>(content.data()), content.size()});
    File file(dir / "f");
    Chunker chunker = chunks(file.fd());
    return drain(chunker);
}

std::vector<std::size_t> sizes(const std::vector<Piece>& pieces) {
    std::vector<std::size_t> out;
    for (const auto& p : pieces) out.push_back(p.bytes.size());
    return out;
}

Bytes joined(const std::vector<Piece>& pieces) {
    Bytes out;
    for (const auto& p : pieces) out.insert(out.end(), p.bytes.begin(), p.bytes.end());
    return out;
}

// A fixed linear congruential generator, so the same n gives the same bytes everywhere; the sizes
// listed for "generator file" hold only for this exact sequence. From x = 1 the first step gives
// 1103527590, and bits 16 to 23 of that make the first byte 198. x stays below 2^31, so the
// product fits 64 bits.
Bytes generator_bytes(std::size_t n) {
    Bytes out(n);
    std::uint64_t x = 1;
    for (std::size_t k = 0; k < n; ++k) {
        x = (x * 1103515245 + 12345) % (std::uint64_t{1} << 31);
        out[k] = static_cast<std::uint8_t>(x >> 16);
    }
    return out;
}

// The gear hash of one byte per step at position `p` of a block that starts
// at `origin`, from the bytes the hash still holds (the last 64, never before
// MIN_CUT). Used only to plant matches; the verdicts come from cut_scalar.
std::uint64_t gear_at(const Bytes& s, std::size_t p, std::size_t origin = 0) {
    std::uint64_t g = 0;
    // Each step shifts the hash left by one, so a byte's share has left the 64 bits after 64
    // steps. Starting at p - 63 therefore gives the same value as hashing from the block's first
    // hashed byte. p must be at least 63, which plant's own check on p ensures.
    for (std::size_t q = std::max(origin + MIN_CUT, p - 63); q <= p; ++q) g = (g << 1) + gear::GEAR[s[q]];
    return g;
}

// Rewrites bytes p-2..p so that the hash at p satisfies `wanted`.
void plant(Bytes& s, std::size_t p, const std::function<bool(std::uint64_t)>& wanted, std::size_t origin = 0) {
    // All three rewritten bytes must lie where the hash already runs, or changing them would not
    // change it. A failed ASSERT leaves only this function: the failure is recorded, but the
    // calling test goes on.
    ASSERT_GE(p, origin + MIN_CUT + 2);
    // The hash just before the three bytes. When p is exactly origin + MIN_CUT + 2, they are the
    // first bytes hashed, so it starts from 0.
    const std::uint64_t base = p >= origin + MIN_CUT + 3 ? gear_at(s, p - 3, origin) : 0;
    for (unsigned x = 0; x < 256; ++x)
        for (unsigned y = 0; y < 256; ++y) {
            // Hashing the first two bytes here leaves one shift and one addition for the innermost
            // loop, which may run up to 2^24 times.
            const std::uint64_t g2 = (((base << 1) + gear::GEAR[x]) << 1) + gear::GEAR[y];
            for (unsigned z = 0; z < 256; ++z)
                if (wanted((g2 << 1) + gear::GEAR[z])) {
                    s[p - 2] = static_cast<std::uint8_t>(x), s[p - 1] = static_cast<std::uint8_t>(y);
                    s[p] = static_cast<std::uint8_t>(z);
                    // Recomputed from the bytes now in the buffer, which also checks the shortcut
                    // through base and g2.
                    ASSERT_TRUE(wanted(gear_at(s, p, origin)));
                    return;
                }
        }
    FAIL() << "no bytes plant a match at " << p;
}

// A SMALL match is expected to cut on either side of AVG_CUT, as the pairs test shows with matches
// at AVG_CUT + 3 and beyond. A LARGE_ONLY match cuts only from AVG_CUT on, so it can show which
// mask is in force at a position.
const auto SMALL = [](std::uint64_t g) { return (g & MASK_S) == 0; };
const auto LARGE_ONLY = [](std::uint64_t g) { return (g & MASK_L) == 0 && (g & MASK_S) != 0; };

// Zeros cut where asked: a match planted at the end of each of `lengths`.
Bytes zeros_cut_at(std::size_t n, const std::vector<std::size_t>& lengths) {
    Bytes s(n, 0);
    std::size_t origin = 0;
    for (std::size_t length : lengths) {
        // A match at index p gives a block of p bytes, so the matching byte is the first of the
        // next block. That is why the next origin is the match itself: lengths 600000 and 600000
        // plant at 600000 and 1200000. From AVG_CUT on the plant must be LARGE_ONLY, which proves
        // that the large mask is used there.
        plant(s, origin + length, length < AVG_CUT ? std::function<bool(std::uint64_t)>(SMALL) : LARGE_ONLY, origin);
        origin += length;
    }
    return s;
}

// --- the streaming chunker over real files ---

TEST(Chunker, BlockSizesOfKnownFiles) {
    struct Case {
        const char* name;
        Bytes content;
        std::vector<std::size_t> sizes;
    };
    // Zeros are cut only by the size limit: 3158073 is three blocks of 1048576 and a rest of
    // 12345. In the planted case 4194304 - 1200000 leaves 2994304 bytes, which is two full blocks
    // and 897152.
    const Case cases[] = {
        {"empty file", {}, {}},
        {"one byte", {0x5a}, {1}},
        {"just under the minimum", test::seeded_bytes(MIN_CUT - 1, 11), {MIN_CUT - 1}},
        {"exactly the minimum", test::seeded_bytes(MIN_CUT, 12), {MIN_CUT}},
        {"zeros never cut", Bytes(3158073, 0), {1048576, 1048576, 1048576, 12345}},
        // The third block starts past the middle of the buffer, so the rest
        // must be moved to the front before a whole MAX_CUT can be searched.
        {"blocks that leave little room behind them",
         zeros_cut_at(4194304, {600000, 600000}),
         {600000, 600000, 1048576, 1048576, 897152}},
        {"generator file",
         generator_bytes(4194304),
         {273118, 401263, 393179, 335823, 515263, 355321, 149664, 289153, 95072, 374900, 412639, 332228, 137438,
          129243}},
    };
    for (const auto& c : cases) {
        auto pieces = blocks_of(c.content);
        EXPECT_EQ(sizes(pieces), c.sizes) << c.name;
        // Sizes alone would not notice bytes that were repeated or taken from the wrong place in
        // the buffer.
        EXPECT_EQ(joined(pieces), c.content) << c.name;
    }
}

TEST(Chunker, BlocksAreTheCutsOfTheNextBytes) {
    // Each block must be the cut of the next min(MAX_CUT, rest) bytes, hash
    // included, whatever the buffer did before.
    const Bytes content = test::seeded_bytes(5 * MAX_CUT + 777, 21);
    auto pieces = blocks_of(content);
    // Cutting at the size limit alone would give six blocks, so more than ten means that content
    // decides most of the cuts.
    ASSERT_GT(pieces.size(), 10u);
    for (const auto& piece : pieces) {
        const std::span<const std::uint8_t> rest = std::span(content).subspan(piece.offset);
        // A cut depends on nothing before the block's start, so each block can be worked out again
        // on its own from its offset.
        const Cut expected = cut_scalar(rest.first(std::min(MAX_CUT, rest.size())));
        EXPECT_EQ(piece.bytes.size(), expected.length) << piece.offset;
        EXPECT_EQ(piece.hash, expected.hash) << piece.offset;
    }
    EXPECT_EQ(joined(pieces), content);
}

TEST(Chunker, InsertionNearTheStartKeepsEveryLaterBlock) {
    const Bytes original = test::seeded_bytes(6 * MAX_CUT, 31);
    struct Case {
        const char* name;
        std::size_t at;
        std::size_t count;
    };
    const Case cases[] = {
        {"one byte at the front", 0, 1},
        {"a hundred bytes in the first block", 1000, 100},
        {"a kilobyte past the minimum", MIN_CUT + 5000, 1024},
    };
    const auto before = blocks_of(original);
    // Six blocks would come from the size limit alone; more than eight leaves cuts made by
    // content, the ones that can realign after an insertion.
    ASSERT_GT(before.size(), 8u);
    for (const auto& c : cases) {
        Bytes edited = original;
        const Bytes inserted = test::seeded_bytes(c.count, 32);
        edited.insert(edited.begin() + static_cast<std::ptrdiff_t>(c.at), inserted.begin(), inserted.end());
        const auto after = blocks_of(edited);
        // From the first cut both files share, every block is the same.
        std::size_t i = 0, j = 0;
        // Both offset lists rise, so the one that is behind moves on until an old offset plus the
        // inserted count equals a new one. With count 1, old cuts 0 and 300000 and new cuts 0 and
        // 300001, j moves first (1 against 0), then i (1 against 300001), and both stop at index
        // 1.
        while (i < before.size() && j < after.size() && before[i].offset + c.count != after[j].offset)
            before[i].offset + c.count < after[j].offset ? ++i : ++j;
        EXPECT_LE(i, 2u) << c.name << ": the cuts realign within the first blocks";
        EXPECT_EQ(before.size() - i, after.size() - j) << c.name;
        // With unequal numbers of blocks left, the loop below, which tests only i, could run past
        // the end of after.
        if (before.size() - i != after.size() - j) continue;
        for (; i < before.size(); ++i, ++j) {
            EXPECT_EQ(before[i].bytes, after[j].bytes) << c.name << " block " << i;
            EXPECT_EQ(before[i].hash, after[j].hash) << c.name << " block " << i;
        }
    }
}

TEST(Chunker, StartsAtTheCurrentPosition) {
    test::TempDir dir;
    const Bytes content = test::seeded_bytes(2 * MAX_CUT, 41);
    test::write_file(dir / "f", {reinterpret_cast<const char*>(content.data()), content.size()});
    File file(dir / "f");
    ASSERT_EQ(::lseek(file.fd(), 12345, SEEK_SET), 12345);
    Chunker chunker = chunks(file.fd());
    // Equality includes offsets, so the first block must report 0 and not 12345: offsets count
    // from where the chunker began to read, not from the start of the file.
    EXPECT_EQ(drain(chunker), blocks_of(Bytes(content.begin() + 12345, content.end())));
}

TEST(Chunker, ShortReadsFromAPipeGiveTheSameBlocks) {
    const Bytes content = test::seeded_bytes(3 * MAX_CUT + 4321, 51);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    // The writer needs a thread of its own: a pipe holds far less than these three megabytes, so
    // writing it all first would block before the chunker read anything. Closing the write end is
    // what tells the reader that the stream is over.
    std::thread writer([&] {
        // Odd-sized writes make the reader see many short reads.
        for (std::size_t at = 0; at < content.size(); at += 4093) {
            const std::size_t n = std::min<std::size_t>(4093, content.size() - at);
            // A write to a pipe may take fewer bytes than offered, so the rest is offered again.
            for (std::size_t done = 0; done < n;) {
                ssize_t wrote = ::write(ends[1], content.data() + at + done, n - done);
                if (wrote <= 0) break;
                done += static_cast<std::size_t>(wrote);
            }
        }
        ::close(ends[1]);
    });
    Chunker chunker = chunks(ends[0]);
    const auto pieces = drain(chunker);
    writer.join();
    ::close(ends[0]);
    EXPECT_EQ(pieces, blocks_of(content));
}

TEST(Chunker, KeepsGoingAfterAMove) {
    test::TempDir dir;
    const Bytes content = test::seeded_bytes(3 * MAX_CUT, 61);
    test::write_file(dir / "f", {reinterpret_cast<const char*>(content.data()), content.size()});
    File file(dir / "f");
    Chunker first = chunks(file.fd());
    auto block = first.next();
    ASSERT_TRUE(block && *block);
    // The first block is copied before the move, while the chunker it came from still owns the
    // buffer.
    std::vector<Piece> pieces{
        {(*block)->offset, (*block)->hash, Bytes((*block)->bytes.begin(), (*block)->bytes.end())}};
    Chunker second = std::move(first);
    // The count of bytes already yielded is passed on, so drain checks that the moved chunker
    // continues at the next byte. The file position may already be past bytes that were read but
    // not yet yielded; those must move along with the chunker.
    for (auto& p : drain(second, pieces[0].bytes.size())) pieces.push_back(std::move(p));
    EXPECT_EQ(pieces, blocks_of(content));
}

// The reuse index hashes blocks straight from the chunker's buffer until it
// says the bytes move: every block yielded since then must still hold its
// bytes at the next call, and the buffer must move now and then.
TEST(Chunker, YieldedBytesStayUntilItSaysTheyMove) {
    test::TempDir dir;
    const Bytes content = test::seeded_bytes(9 * MAX_CUT + 12345, 62);
    test::write_file(dir / "f", {reinterpret_cast<const char*>(content.data()), content.size()});
    File file(dir / "f");
    Chunker chunker = chunks(file.fd());
    // Holds Blocks and not Pieces on purpose: a copy would hide the moving of the bytes that this
    // test looks for.
    std::vector<Block> held;
    int moves = 0;
    while (true) {
        // Must be asked before next(), since that call is the one that moves the bytes. Blocks
        // held until now are dropped, as their views no longer hold after it.
        if (chunker.moves_on_next()) {
            held.clear();
            ++moves;
        }
        auto next = chunker.next();
        ASSERT_TRUE(next);
        // Runs after next() and before the check for the end, so the last call, which yields no
        // block, is covered too.
        for (const Block& block : held)
            ASSERT_TRUE(std::equal(block.bytes.begin(), block.bytes.end(), content.begin() + block.offset))
                << "block at " << block.offset << " moved unannounced";
        if (!*next) break;
        held.push_back(**next);
    }
    // Without a few announced moves the comparison above would never have met a buffer that was
    // refilled.
    EXPECT_GT(moves, 2);
}

TEST(Chunker, ReadErrorIsReturnedAndStaysReturned) {
    test::TempDir dir;
    test::write_file(dir / "f", "some bytes");
    struct Case {
        const char* name;
        std::function<int()> open;
        const char* error;
    };
    // Both opens succeed and only reading fails, so the error has to come out of next() and not
    // out of opening.
    const Case cases[] = {
        {"directory", [&] { return ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }, "Is a directory"},
        {"opened for writing only", [&] { return ::open((dir / "f").c_str(), O_WRONLY | O_CLOEXEC); },
         "Bad file descriptor"},
    };
    for (const auto& c : cases) {
        const int fd = c.open();
        EXPECT_GE(fd, 0) << c.name;
        if (fd < 0) continue;
        Chunker chunker = chunks(fd);
        // The second call must fail in the same way. Were it to report the end of the stream, a
        // caller could take a file that was never read for a complete one.
        for (int call = 0; call < 2; ++call) {
            auto next = chunker.next();
            EXPECT_FALSE(next) << c.name << " call " << call;
            if (next) break;
            EXPECT_EQ(next.error().text(), c.error) << c.name;
        }
        ::close(fd);
    }
}

// --- the fast search against the plain rule ---

void expect_same(const Bytes& s, std::size_t n, const std::string& name) {
    // Takes the first n bytes, so one buffer can serve many lengths; n must not exceed s.size().
    const std::span<const std::uint8_t> bytes(s.data(), n);
    const Cut plain = cut_scalar(bytes), fast = cut(bytes);
    EXPECT_EQ(fast.length, plain.length) << name << " n=" << n;
    EXPECT_EQ(fast.hash, plain.hash) << name << " n=" << n;
}

TEST(Cut, PlantedMatchesOnZeros) {
    struct Case {
        const char* name;
        std::size_t n;
        std::vector<std::size_t> small, large_only;
        std::size_t length;
    };
    // The search looks only at an even number of bytes. With n = 300001 a match at 300000 is
    // passed over and the whole input is the block, while one at 299999 still cuts. The length
    // equals n when nothing matches, otherwise the index of the first match that counts.
    const Case cases[] = {
        {"no match: the whole input", MAX_CUT, {}, {}, MAX_CUT},
        {"first plantable position", MAX_CUT, {MIN_CUT + 2}, {}, MIN_CUT + 2},
        {"odd position", MAX_CUT, {100001}, {}, 100001},
        {"even position", MAX_CUT, {100002}, {}, 100002},
        {"small mask just before the average", MAX_CUT, {AVG_CUT - 1}, {}, AVG_CUT - 1},
        {"large mask before the average is no cut", MAX_CUT, {}, {AVG_CUT - 1, AVG_CUT - 2}, MAX_CUT},
        {"large mask at the average", MAX_CUT, {}, {AVG_CUT}, AVG_CUT},
        {"large mask just after the average", MAX_CUT, {}, {AVG_CUT + 1}, AVG_CUT + 1},
        {"large mask wins over a later small one", MAX_CUT, {700000}, {500000}, 500000},
        {"last examined byte, even n", 300000, {}, {299999}, 299999},
        {"odd tail byte is never examined", 300001, {}, {300000}, 300001},
        {"byte before the odd tail", 300001, {}, {299999}, 299999},
        {"short input, small mask only", 200001, {}, {150000}, 200001},
        {"end of the largest block", MAX_CUT, {}, {MAX_CUT - 1}, MAX_CUT - 1},
        {"later match in an earlier stretch", MAX_CUT, {MIN_CUT + 4000, MIN_CUT + 4096 + 10}, {}, MIN_CUT + 4000},
    };
    for (const auto& c : cases) {
        Bytes s(c.n, 0);
        for (std::size_t p : c.small) plant(s, p, SMALL);
        for (std::size_t p : c.large_only) plant(s, p, LARGE_ONLY);
        // The plain rule is held to the table first and the fast search to the plain rule after
        // it, so a failure shows which of the two is off.
        EXPECT_EQ(cut_scalar(s).length, c.length) << c.name;
        expect_same(s, c.n, c.name);
    }
}

TEST(Cut, PairsOfMatchesAtManyDistances) {
    // Two matches whose later one may be met first by a search that runs
    // stretches side by side; only the earlier one may be the cut.
    const std::size_t distances[] = {3,    63,   64,   65,    1000,  2047,  2048,  2049,  3071,  4095, 4096,
                                     4097, 8191, 8192, 12289, 16383, 16384, 16385, 24577, 32769, 50000};
    const std::size_t firsts[] = {MIN_CUT + 2, MIN_CUT + 4093, MIN_CUT + 16380, AVG_CUT - 40000,
                                  AVG_CUT + 3, AVG_CUT + 8190, 600001};
    for (std::size_t first : firsts)
        for (std::size_t d : distances) {
            Bytes s(MAX_CUT, 0);
            // The earlier match goes in first, because below a distance of 64 its bytes are part
            // of the later hash. The second plant rewrites first + d - 2 to first + d, so 3 is the
            // smallest distance that leaves the first match whole.
            plant(s, first, SMALL);
            plant(s, first + d, SMALL);
            const std::string name = "first " + std::to_string(first) + " distance " + std::to_string(d);
            EXPECT_EQ(cut_scalar(s).length, first) << name;
            expect_same(s, MAX_CUT, name);
        }
}

TEST(Cut, EqualsThePlainRuleAtEveryLengthNearTheEdges) {
    struct Kind {
        const char* name;
        std::function<Bytes()> make;
    };
    const Kind kinds[] = {
        {"random", [] { return test::seeded_bytes(MAX_CUT, 71); }},
        {"zeros", [] { return Bytes(MAX_CUT, 0); }},
        {"two byte values",
         [] {
             Bytes b = test::seeded_bytes(MAX_CUT, 72);
             // Only two gear values are left in play, so the hashes are far less varied than on
             // random bytes.
             for (auto& x : b) x &= 1;
             return b;
         }},
        {"period of three",
         [] {
             Bytes b(MAX_CUT);
             // Once 64 bytes are hashed, the hash repeats every three positions, so past that
             // point matches either keep coming back or never appear.
             for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>("abc"[i % 3]);
             return b;
         }},
        {"zeros with a late match",
         [] {
             Bytes b(MAX_CUT, 0);
             plant(b, 900001, LARGE_ONLY);
             return b;
         }},
    };
    std::vector<std::size_t> lengths = {0, 1, 2, 64, 65535, 1048575, 1048576};
    // Nine lengths around each edge, both odd and even. Around 900001 they take the planted match
    // from outside the input to inside it: at n = 900001 its index is just past the end, at 900002
    // it is the last byte examined.
    for (std::size_t edge : {MIN_CUT, AVG_CUT, MIN_CUT + 4096 * 4, std::size_t{900001}})
        for (std::size_t n = edge - 4; n <= edge + 4; ++n) lengths.push_back(n);
    for (const auto& kind : kinds) {
        const Bytes s = kind.make();
        for (std::size_t n : lengths) expect_same(s, n, kind.name);
    }
}

TEST(Cut, EqualsThePlainRuleFromEveryStart) {
    // Sliding the start over seeded data moves every match against the
    // stretches of the search, including two matches close together.
    for (std::uint64_t seed : {81, 82, 83}) {
        Bytes s = test::seeded_bytes(4 * MAX_CUT, seed);
        // Keeping the low four bits leaves sixteen byte values, a less varied input than the other
        // two seeds give.
        if (seed == 83)
            for (auto& x : s) x &= 0x0f;
        // The step is 3082, 3083 or 3084 depending on the seed, so successive starts fall at
        // different places within a stretch. Every start leaves more than MIN_CUT bytes, and near
        // the end n drops below MAX_CUT, which brings in shorter inputs as well.
        for (std::size_t start = 0; start + MIN_CUT < s.size(); start += 3001 + seed) {
            const std::size_t n = std::min(MAX_CUT, s.size() - start);
            const std::span<const std::uint8_t> bytes(s.data() + start, n);
            const Cut fast = cut(bytes), plain = cut_scalar(bytes);
            // The first start that differs is told for each seed.
            EXPECT_EQ(fast, plain) << "seed " << seed << " start " << start;
            if (fast != plain) break;
        }
    }
}

} // namespace
} // namespace talvenor
