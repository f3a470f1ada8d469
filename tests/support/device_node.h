// A device node for tests of what a program does with a device where it
// expects a file (it must refuse it and leave it as it is), without risking
// the machine's own: a copy of the device made beside the test's files.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace qvtest {

// A character device like `real` (/dev/null, /dev/full) made at `path` where
// the test may make one (as root, who could also remove or replace the real
// one); else none is made. Returns the path to use: `path`, or `real` when no
// copy could be made. Root that cannot make one fails the test.
inline std::string DeviceNodeLike(const std::string& real, const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(real.c_str(), &st), 0) << real;
    if (::mknod(path.c_str(), S_IFCHR | 0666, st.st_rdev) == 0)
        return path;
    EXPECT_NE(::geteuid(), 0u) << "root cannot make a device node here";
    return real;
}

}  // namespace qvtest
