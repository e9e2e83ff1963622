// A deflate bomb, written by hand so that it can be far larger than the
// memory the test itself wants to spend: the compressed stream is made from
// a small zero buffer, and the archive claims an uncompressed size of 1 KiB.

#include <zlib.h>

#include <gtest/gtest.h>

#include "base/spawn.h"
#include "self_update/archive.h"
#include "support/fixtures.h"

namespace talvenor::self_update {
namespace {

namespace fs = std::filesystem;

void put16(std::string& out, unsigned value) {
    out.push_back(static_cast<char>(value & 0xff));
    out.push_back(static_cast<char>((value >> 8) & 0xff));
}
void put32(std::string& out, std::uint32_t value) {
    put16(out, value & 0xffff);
    put16(out, value >> 16);
}

// Raw deflate of `total` zero bytes.
std::string deflated_zeros(std::size_t total) {
    z_stream stream{};
    if (deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("zlib");
    std::string zeros(1 << 20, '\0');
    std::string out;
    char buffer[1 << 16];
    for (std::size_t done = 0; done < total || stream.avail_in > 0;) {
        if (stream.avail_in == 0) {
            std::size_t take = std::min(zeros.size(), total - done);
            stream.next_in = reinterpret_cast<Bytef*>(zeros.data());
            stream.avail_in = static_cast<uInt>(take);
            done += take;
        }
        int flush = done == total ? Z_FINISH : Z_NO_FLUSH;
        do {
            stream.next_out = reinterpret_cast<Bytef*>(buffer);
            stream.avail_out = sizeof buffer;
            deflate(&stream, flush);
            out.append(buffer, sizeof buffer - stream.avail_out);
        } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    return out;
}

std::string bomb_zip(std::size_t zeros, std::uint32_t claimed) {
    const std::string name = "talvenor-launcher";
    std::string data = deflated_zeros(zeros);
    auto entry = [&](std::string& out, bool central) {
        put32(out, central ? 0x02014b50 : 0x04034b50);
        if (central) put16(out, (3 << 8) | 20); // made on Unix
        put16(out, 20);
        put16(out, 0);    // flags
        put16(out, 8);    // deflate
        put16(out, 0);    // time
        put16(out, 0x21); // 1980-01-01
        put32(out, 0);    // CRC-32: never reached
        put32(out, static_cast<std::uint32_t>(data.size()));
        put32(out, claimed);
        put16(out, static_cast<unsigned>(name.size()));
        put16(out, 0); // extra field
        if (central) {
            put16(out, 0); // comment
            put16(out, 0); // disk
            put16(out, 0); // internal attributes
            put32(out, 0100755u << 16);
            put32(out, 0); // local header offset
        }
        out += name;
    };
    std::string zip;
    entry(zip, false);
    zip += data;
    auto directory_at = static_cast<std::uint32_t>(zip.size());
    entry(zip, true);
    auto directory_size = static_cast<std::uint32_t>(zip.size()) - directory_at;
    put32(zip, 0x06054b50);
    put16(zip, 0);
    put16(zip, 0);
    put16(zip, 1);
    put16(zip, 1);
    put32(zip, directory_size);
    put32(zip, directory_at);
    put16(zip, 0);
    return zip;
}

TEST(Unpack, StopsADeflateBombWithoutHoldingMoreThanTheLimit) {
    const std::size_t bomb = std::size_t(256) << 20;
    std::string archive = bomb_zip(bomb, 1024);
    ASSERT_LT(archive.size(), std::size_t(1) << 20);
    test::TempDir dir;

    // The peak is measured in a launcher process of its own, so that
    // nothing the test runner has used before counts.
    test::write_file(dir / "bomb.zip", archive);
    fs::path unpacked = dir / "unpacked";
    fs::create_directories(unpacked);
    auto child = spawn({.executable = TALVENOR_SELF_UPDATE_CHILD,
                        .working_dir = dir.path(),
                        .environment = {{"TALVENOR_CHILD_TASK", "unpack"},
                                        {"TALVENOR_ARCHIVE", dir / "bomb.zip"},
                                        {"TALVENOR_DIR", unpacked},
                                        {"TALVENOR_REPORT", dir / "report.txt"}}});
    ASSERT_TRUE(child) << child.error().text();
    auto status = child->wait();
    ASSERT_TRUE(status && status->succeeded());
    std::string report = test::read_file(dir / "report.txt");

    std::size_t newline = report.find('\n');
    ASSERT_NE(newline, std::string::npos) << report;
    EXPECT_EQ(report.substr(0, newline), "Слишком большой файл обновления");
    long grown_kib = std::stol(report.substr(newline + 1));
    RecordProperty("grown_kib", std::to_string(grown_kib));
    // The limit is 64 MiB; holding the whole bomb would take 256 MiB.
    EXPECT_LT(grown_kib, 96 * 1024) << "grew by " << grown_kib << " KiB";
    EXPECT_FALSE(fs::exists(unpacked / "talvenor-launcher"));
}

} // namespace
} // namespace talvenor::self_update
