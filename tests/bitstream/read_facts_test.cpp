// Reading a file's head and tail from disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

#include "bitstream.h"
#include "fixtures.h"

namespace qv::bitstream::test {
namespace {

namespace fs = std::filesystem;

// Checks ReadFacts against real entries in the system's temporary directory: catalogue-sized,
// short, text and empty files, a path with nothing there, and a folder. UniquePath only composes a
// name, from a random salt drawn once per process and a counter, so concurrent test processes are
// unlikely to collide. TempFile creates a file under such a name and deletes it when its scope
// ends, so it has to outlive the ReadFacts call on its path.
std::string UniquePath(const char* stem) {
    static std::atomic<int> counter{0};
    static const unsigned salt = std::random_device{}();
    return (fs::temp_directory_path() / (std::string("quorvane-bitstream-") + stem + "-" +
                                         std::to_string(salt) + "-" + std::to_string(counter++)))
        .string();
}

// A file of `size` bytes that starts with `head`; what lies after it is left
// to the file system (a hole where it has them).
class TempFile {
  public:
    // `size` must be at least head.size(): the file is only ever grown, so a smaller value fails
    // the final size check and throws.
    TempFile(const Bytes& head, std::uint64_t size) : path_(UniquePath("file")) {
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(head.data()),
                  static_cast<std::streamsize>(head.size()));
        // Closing flushes the head to disk before the resize, and a failed flush shows up in the
        // stream state tested next.
        out.close();
        std::error_code ec;
        if (out && size > head.size())
            fs::resize_file(path_, size, ec);
        if (!out || ec || fs::file_size(path_) != size)
            throw std::runtime_error("cannot write " + path_);
    }
    ~TempFile() {
        // The error_code overload reports a failed removal without throwing, which a destructor
        // must not do.
        std::error_code ec;
        fs::remove(path_, ec);
    }
    // A copy would delete the same path a second time, possibly while the other object still needs
    // it.
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// Every catalogue size read from a file of exactly that size with a raw
// start; one byte more is no part's size, and may be a compressed file.
class PartFile : public ::testing::TestWithParam<Part> {};

TEST_P(PartFile, IsRecognisedFromDisk) {
    const Part& part = GetParam();
    for (const std::uint64_t size : {part.bytes, part.bytes + 1}) {
        SCOPED_TRACE(size);
        TempFile file(RawStart(32, kHeadBytes), size);
        const Expected<FileFacts> read = ReadFacts(file.path());
        // ASSERT leaves the test on failure, so the result is dereferenced only when it holds
        // facts.
        ASSERT_TRUE(read.ok()) << read.failure().text;
        const FileFacts& f = *read;
        EXPECT_EQ(f.size, size);
        EXPECT_EQ(f.headBytes, kHeadBytes);
        EXPECT_TRUE(LooksLikeRawBitstream(f));
        EXPECT_EQ(f.syncOffset, std::optional<std::size_t>(32));
        if (size == part.bytes) {
            EXPECT_EQ(f.sizeFit, SizeFit::PartSize);
            // Parts can share a size, as EP4CE6 and EP4CE10 do at 368,011 bytes, so the name is
            // searched for among several.
            EXPECT_NE(std::find(f.partsOfSize.begin(), f.partsOfSize.end(), part.name),
                      f.partsOfSize.end());
            EXPECT_NE(Describe(f).find(part.name), std::string::npos) << Describe(f);
            EXPECT_FALSE(f.possiblyCompressed);
        } else {
            // One byte more exceeds the whole catalogue only for the largest size; 368,012, for
            // example, still lies between parts.
            const bool above = size > LargestPartBytes();
            EXPECT_EQ(f.sizeFit, above ? SizeFit::AboveLargest : SizeFit::BetweenParts);
            EXPECT_TRUE(f.partsOfSize.empty());
            EXPECT_EQ(f.possiblyCompressed, !above);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Catalogue, PartFile, ::testing::ValuesIn(kParts),
                         [](const ::testing::TestParamInfo<Part>& info) {
                             // GoogleTest accepts no blanks or punctuation in test names, and the
                             // reduced names must stay distinct.
                             return Alnum(info.param.name);
                         });

// A file shorter than the head is read whole.
TEST(ReadFacts, ShortFileIsReadWhole) {
    const Bytes bytes = Concat(RawStart(32, 100), Bytes(20, 0xFF));
    TempFile file(bytes, bytes.size());
    const Expected<FileFacts> read = ReadFacts(file.path());
    ASSERT_TRUE(read.ok()) << read.failure().text;
    const FileFacts& f = *read;
    EXPECT_EQ(f.size, bytes.size());
    EXPECT_EQ(f.headBytes, bytes.size());
    EXPECT_TRUE(f.startsLikeRaw);
    EXPECT_TRUE(f.possiblyCompressed);
}

TEST(ReadFacts, TextAndEmptyFiles) {
    {
        // 30 is the text's exact length: 15 + 2 characters for the first line, 11 + 2 for the
        // second.
        TempFile file(Text(":020000040000FA\r\n:00000001FF\r\n"), 30);
        const Expected<FileFacts> read = ReadFacts(file.path());
        ASSERT_TRUE(read.ok()) << read.failure().text;
        EXPECT_TRUE(read->looksLikeText);
        EXPECT_EQ(WarningFor(*read, "design.hex"),
                  "design.hex does not look like a raw bitstream (it looks like text): it is sent "
                  "as it is");
    }
    {
        // Emptiness is a fact of a successful read, not a failure.
        TempFile file({}, 0);
        const Expected<FileFacts> read = ReadFacts(file.path());
        ASSERT_TRUE(read.ok()) << read.failure().text;
        EXPECT_EQ(read->size, 0u);
        EXPECT_EQ(read->headBytes, 0u);
        EXPECT_EQ(read->sizeFit, SizeFit::Empty);
    }
}

TEST(ReadFacts, MissingFileNamesTheStepAndTheReason) {
    const std::string path = UniquePath("missing");
    const Expected<FileFacts> read = ReadFacts(path);
    ASSERT_FALSE(read.ok());
    const Failure& failure = read.failure();
    EXPECT_EQ(failure.kind, FailureKind::Input);
    // rfind from position 0 can match only at the start, making this a prefix test.
    EXPECT_EQ(failure.text.rfind("cannot open \"" + path + "\": ", 0), 0u) << failure.text;
    EXPECT_GT(failure.text.size(), ("cannot open \"" + path + "\": ").size()) << failure.text;
}

TEST(ReadFacts, FolderIsRefused) {
    const std::string path = UniquePath("folder");
    fs::create_directory(path);
    const Expected<FileFacts> read = ReadFacts(path);
    std::error_code ec;
    // Removed before the assertions, since a failing ASSERT would return and leave the folder
    // behind.
    fs::remove(path, ec);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.failure().kind, FailureKind::Input);
    EXPECT_NE(read.failure().text.find("\"" + path + "\""), std::string::npos)
        << read.failure().text;
}

}  // namespace
}  // namespace qv::bitstream::test
