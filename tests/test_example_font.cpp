// The committed example font is exactly what make-example-font writes, so it
// can always be regenerated from source, and it stays small.
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Runs the built make-example-font tool through the shell and compares its output with the
// committed font, byte for byte. Paths pass through quote before they reach std::system, and exit
// codes are read from the wait status it returns.
std::string toolPath() { return std::string(KIV_BINARY_DIR) + "/tools/make-example-font"; }

// A file that cannot be opened gives an empty vector, not an error.
std::vector<char> readBytes(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Inside single quotes the shell takes everything literally except the quote itself, so it's
// becomes 'it'\''s'.
std::string quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

} // namespace

TEST(ExampleFont, RegeneratesByteForByte) {
    ASSERT_TRUE(fs::exists(toolPath())) << "build the make-example-font target first: " << toolPath();
    std::string dir = (fs::temp_directory_path() / "kiv-example-font-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the output path can only be built after it.
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const fs::path generated = fs::path(dir) / "velmora-subset.sf2";

    const int raw = std::system((quote(toolPath()) + " " + quote(generated.string())).c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 0);
    const std::vector<char> fresh = readBytes(generated);
    const std::vector<char> committed = readBytes(kivtest::exampleFontPath());
    std::error_code ignored;
    fs::remove_all(dir, ignored);

    // Without this, two unreadable files would compare as equal.
    ASSERT_FALSE(committed.empty()) << kivtest::exampleFontPath();
    EXPECT_EQ(fresh.size(), committed.size());
    EXPECT_TRUE(fresh == committed) << "kiv/examples/velmora-subset.sf2 differs from make-example-font's output";
}

TEST(ExampleFont, StaysUnder512KiB) {
    ASSERT_TRUE(fs::exists(kivtest::exampleFontPath()));
    EXPECT_LT(fs::file_size(kivtest::exampleFontPath()), 512u * 1024u);
}

TEST(ExampleFont, WriterReportsUsageAndUnwritablePath) {
    // A missing tool also makes the shell exit non-zero, which would pass for a usage error.
    ASSERT_TRUE(fs::exists(toolPath()));
    const int noArgument = std::system((quote(toolPath()) + " 2> /dev/null").c_str());
    ASSERT_TRUE(WIFEXITED(noArgument));
    EXPECT_NE(WEXITSTATUS(noArgument), 0);
    const int badPath = std::system((quote(toolPath()) + " /nonexistent-dir/x.sf2 2> /dev/null").c_str());
    ASSERT_TRUE(WIFEXITED(badPath));
    EXPECT_EQ(WEXITSTATUS(badPath), 1);
}
