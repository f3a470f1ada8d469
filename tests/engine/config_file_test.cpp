// The configuration file as a run reads it: block by block with the count
// of bytes each read took, and every failure an input failure that names the
// file.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include "config_file.h"
#include "test_files.h"

namespace qvtest {
namespace {

using qv::ConfigurationFile;
using qv::Expected;
using qv::FailureKind;

// The failure is the person's input, names the file and says `says`.
void ExpectInputFailure(const qv::Failure& failure, const std::string& path,
                        const std::string& says) {
    EXPECT_EQ(failure.kind, FailureKind::Input) << failure.text;
    // The path is looked for with its quotes, so a message that holds it only as part of a longer
    // path does not pass.
    EXPECT_NE(failure.text.find("\"" + path + "\""), std::string::npos) << failure.text;
    EXPECT_NE(failure.text.find(says), std::string::npos) << failure.text;
    // An input failure carries no driver status; one that did would fail here even with the right
    // kind and text.
    EXPECT_FALSE(failure.driverStatus.has_value()) << failure.text;
}

TEST(ConfigurationFile, ReadsBlocksUntilTheEndAndSaysHowManyBytesEachTook) {
    // 2500 bytes are two full blocks of 1024 and a rest of 452, so the last read has to report a
    // short count.
    const std::vector<std::uint8_t> bytes = PatternBytes(2500);
    TempFile file(bytes);
    ConfigurationFile f;
    ASSERT_TRUE(f.Open(file.path()).ok());
    EXPECT_EQ(f.Size(), bytes.size());
    std::vector<std::uint8_t> back;
    std::vector<std::size_t> counts;
    for (;;) {
        std::uint8_t block[1024];
        const Expected<std::size_t> got = f.Read(block, sizeof block);
        ASSERT_TRUE(got.ok()) << got.failure().text;
        counts.push_back(*got);
        back.insert(back.end(), block, block + *got);
        // Only a count below the block size ends the loop, and the bytes are appended before this
        // test so that the short last block is kept. With a length that is a multiple of 1024, one
        // more read giving less than a full block would be needed.
        if (*got < sizeof block)
            break;
    }
    EXPECT_EQ(counts, (std::vector<std::size_t>{1024, 1024, 452}));
    EXPECT_EQ(back, bytes);
    EXPECT_TRUE(f.Unchanged().ok());
    EXPECT_TRUE(f.Close().ok());
    EXPECT_FALSE(f.IsOpen());
    EXPECT_TRUE(f.Close().ok());  // closing a closed file does nothing
}

TEST(ConfigurationFile, RefusesWhatIsNoRegularFile) {
    TempDir dir;
    struct Case {
        std::string path;
        std::string says;
    };
    // For the directory only the start of the message is compared, which leaves open at which step
    // it is refused.
    std::vector<Case> cases = {
        {dir.path() + "/missing.rbf", "Cannot open configuration file"},
        {dir.path(), "Cannot "},
    };
#if !defined(_WIN32)
    // Nothing in the test opens the other end of this FIFO, so an Open that waited for a writer
    // would hang here.
    const std::string fifo = dir.path() + "/fifo.rbf";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opened without waiting for a writer, and refused.
    cases.push_back({fifo, "it is a FIFO (a pipe), not a regular file"});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ConfigurationFile f;
        const Expected<void> opened = f.Open(c.path);
        ASSERT_FALSE(opened.ok());
        ExpectInputFailure(opened.failure(), c.path, c.says);
        EXPECT_FALSE(f.IsOpen());
    }
}

TEST(ConfigurationFile, AFileThatGrowsWhileItIsReadFailsTheReadAndTheCheck) {
    TempFile file(PatternBytes(100));
    ConfigurationFile f;
    ASSERT_TRUE(f.Open(file.path()).ok());
    // The temporary stream is destroyed at the end of this statement, so the four bytes are
    // written out before the read below.
    std::ofstream(file.path(), std::ios::binary | std::ios::app) << "more";
    std::uint8_t block[10];
    // Ten of the original 100 bytes are asked for, so the read fails because of the growth and not
    // for want of data.
    const Expected<std::size_t> got = f.Read(block, sizeof block);
    ASSERT_FALSE(got.ok());
    ExpectInputFailure(got.failure(), file.path(), "changed while it was being sent");
    const Expected<void> unchanged = f.Unchanged();
    ASSERT_FALSE(unchanged.ok());
    EXPECT_EQ(unchanged.failure().text, got.failure().text);
    EXPECT_TRUE(f.Close().ok());
}

#if !defined(_WIN32)
// The size and the modification time put back as they were do not hide a
// change: the change time, the inode or the name tell, at the next block.
TEST(ConfigurationFile, AChangeThatKeepsSizeAndModificationTimeFailsTheNextReadAndTheCheck) {
    struct Case {
        Tampering how;
        const char* says;
    };
    for (const Case c : {Case{Tampering::InPlace, "changed while it was being sent"},
                         Case{Tampering::RenamedOver, "was replaced or removed"},
                         Case{Tampering::Removed, "was replaced or removed"}}) {
        SCOPED_TRACE(TamperingName(c.how));
        // After the first block of 1000 bytes, 3000 are still unread, so the second read cannot
        // fail merely by reaching the end.
        TempFile file(PatternBytes(4000));
        ConfigurationFile f;
        ASSERT_TRUE(f.Open(file.path()).ok());
        std::uint8_t block[1000];
        // This read must succeed first: it shows that the file was accepted until it was tampered
        // with.
        ASSERT_TRUE(f.Read(block, sizeof block).ok());
        ASSERT_TRUE(Tamper(file.path(), c.how, 2000));
        const Expected<std::size_t> got = f.Read(block, sizeof block);
        ASSERT_FALSE(got.ok());
        ExpectInputFailure(got.failure(), file.path(), c.says);
        const Expected<void> unchanged = f.Unchanged();
        ASSERT_FALSE(unchanged.ok());
        // The read and the separate check must give the same text, whichever of them notices the
        // change.
        EXPECT_EQ(unchanged.failure().text, got.failure().text);
        EXPECT_TRUE(f.Close().ok());
    }
}
#endif

TEST(ConfigurationFile, TheCheckOfAPathNamesTheFileAndMayRefuseAnEmptyOne) {
    TempFile empty({});
    // The same empty file passes with false and is refused with true, so the flag alone decides.
    EXPECT_TRUE(qv::CheckConfigurationFileAt(empty.path(), false).ok());
    const Expected<void> refused = qv::CheckConfigurationFileAt(empty.path(), true);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.failure().text,
              "Cannot use configuration file \"" + empty.path() + "\": it is empty");
    EXPECT_EQ(refused.failure().kind, FailureKind::Input);
}

}  // namespace
}  // namespace qvtest
