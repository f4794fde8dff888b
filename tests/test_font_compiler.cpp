// The font compiler end to end: its exact output for the example font, the
// example font's presets, the output as C99 source, and its failure paths.
// The printer is also run on fonts built in memory for the cases that the
// example font does not show (no presets, long names, extreme numbers).
//
// Expected texts are assembled here from the format's rules, not from the
// compiler's code.
#include "font-compiler/print_font.h"
#include "support/test_util.h"
#include "support/vorbis_codec.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char *const kFontPathText = "../kiv/examples/velmora-subset.sf2";

std::string compilerPath() { return std::string(KIV_BINARY_DIR) + "/font-compiler/font-compiler"; }

std::string quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string readFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct RunResult {
    int status = -1;
    std::string out, err;
};

// A scratch directory, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "kiv-font-compiler-XXXXXX").string();
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    const fs::path &path() const { return path_; }

private:
    fs::path path_;
};

// Runs a shell command in a directory; stdout goes to stdoutTarget when given.
RunResult run(const fs::path &cwd, const std::string &command, const TempDir &scratch,
              const std::string &stdoutTarget = "") {
    const fs::path outFile = scratch.path() / "stdout.txt", errFile = scratch.path() / "stderr.txt";
    const std::string line = "cd " + quote(cwd.string()) + " && " + command + " > " +
                             quote(stdoutTarget.empty() ? outFile.string() : stdoutTarget) + " 2> " +
                             quote(errFile.string());
    RunResult r;
    const int raw = std::system(line.c_str());
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    if (stdoutTarget.empty()) r.out = readFile(outFile);
    r.err = readFile(errFile);
    return r;
}

RunResult runCompiler(const fs::path &cwd, const TempDir &scratch, const std::string &stdoutTarget = "") {
    return run(cwd, quote(compilerPath()), scratch, stdoutTarget);
}

// ---- The format, rebuilt from its rules ----------------------------------------

std::string hexList(const std::string &bytes) {
    std::string s = "{";
    for (size_t i = 0; i < bytes.size(); ++i) {
        const unsigned char b = static_cast<unsigned char>(bytes[i]);
        // A byte from 0x80 is negative as a signed char: its 32-bit pattern has 24 leading ones.
        const unsigned long pattern = b < 0x80 ? b : 0xffffff00ul | b;
        char entry[16];
        std::snprintf(entry, sizeof entry, "0x%lx,", pattern);
        s += entry;
        if (i % 16 == 15) s += "\n";
    }
    return s + "}";
}

struct PresetText {
    std::string name; // all 20 bytes
    unsigned preset, bank;
    long regionNum;
};

std::string presetTable(const std::vector<PresetText> &presets) {
    std::string s = "kiv_preset g_presets[] = PROGMEM {\n";
    for (const PresetText &p : presets) {
        s += "  {\n";
        s += "    .presetName= " + hexList(p.name) + ",\n";
        s += "    .preset= " + std::to_string(p.preset) + ",\n";
        s += "    .bank= " + std::to_string(p.bank) + ",\n";
        s += "    .regionNum= " + std::to_string(p.regionNum) + ",\n";
        s += "  },\n";
    }
    return s + "};\n";
}

// The font record after mono output at 20000 Hz and 0 dB, with "<address>" in
// place of the sample address.
std::string fontRecord(long presetNum, long voiceNum, long maxVoiceNum, long outputSampleSize,
                       unsigned long voicePlayIndex) {
    return "kiv theSoundFont PROGMEM = {\n"
           " .presets= g_presets,\n"
           " .fontSamples = <address>,\n"
           " .voices= 0,\n"
           " .channels= 0,\n"
           " .outputSamples= 0,\n"
           " .presetNum= " + std::to_string(presetNum) + ",\n"
           " .voiceNum= " + std::to_string(voiceNum) + ",\n"
           " .maxVoiceNum= " + std::to_string(maxVoiceNum) + ",\n"
           " .outputSampleSize= " + std::to_string(outputSampleSize) + ",\n"
           " .voicePlayIndex= " + std::to_string(voicePlayIndex) + ",\n"
           " .outputmode= KIV_MONO,\n"
           " .outSampleRate= 20000,\n"
           " .globalGainDB= 0,\n"
           "};\n";
}

std::vector<PresetText> presetTexts(const kiv &font) {
    std::vector<PresetText> texts;
    for (int32_t i = 0; i < font.presetNum; ++i) {
        const kiv_preset &p = font.presets[i];
        texts.push_back({std::string(p.presetName, sizeof p.presetName), p.preset, p.bank, p.regionNum});
    }
    return texts;
}

std::string expectedFor(const kiv &font) {
    return presetTable(presetTexts(font)) + fontRecord(font.presetNum, font.voiceNum, font.maxVoiceNum,
                                                       font.outputSampleSize, font.voicePlayIndex);
}

// Replaces the sample address with "<address>" after checking that it is
// written as an untyped pointer: "0x" and lower-case hex digits.
std::string maskAddress(const std::string &text) {
    const std::string key = "\n .fontSamples = ";
    const size_t at = text.find(key);
    if (at == std::string::npos) {
        ADD_FAILURE() << "no .fontSamples line";
        return text;
    }
    const size_t begin = at + key.size(), end = text.find(",\n", begin);
    if (end == std::string::npos) {
        ADD_FAILURE() << "unterminated .fontSamples line";
        return text;
    }
    const std::string address = text.substr(begin, end - begin);
    EXPECT_TRUE(std::regex_match(address, std::regex("0x[0-9a-f]+"))) << "address: " << address;
    return text.substr(0, begin) + "<address>" + text.substr(end);
}

std::string printed(const kiv &font) {
    std::ostringstream out;
    font_compiler::printFontSource(out, font);
    return out.str();
}

class FontCompilerRun : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(scratch.path().empty());
        ASSERT_TRUE(fs::exists(compilerPath())) << "build the font-compiler target first: " << compilerPath();
        ASSERT_TRUE(fs::exists(kivtest::exampleFontPath())) << kivtest::exampleFontPath();
        example.reset(kiv_load_filename(kivtest::exampleFontPath().c_str()));
        ASSERT_NE(example, nullptr);
        kiv_set_output(example.get(), KIV_MONO, 20000, 0);
    }

    fs::path compilerDir() const { return fs::path(KIV_SOURCE_DIR) / "font-compiler"; }

    TempDir scratch;
    kivtest::FontPtr example;
};

} // namespace

TEST_F(FontCompilerRun, PrintsTheExampleFontExactly) {
    const RunResult r = runCompiler(compilerDir(), scratch);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(maskAddress(r.out), expectedFor(*example));
}

// Facts of the committed example font, worked out from how make-example-font
// builds it: six presets in bank and program order, the kit last.
TEST_F(FontCompilerRun, ExampleFontHoldsItsPresets) {
    struct Expected {
        const char *name;
        uint16_t bank, preset;
        int32_t regionNum;
    };
    const Expected expected[] = {
        {"Velmora Piano", 0, 0, 4}, {"Velmora Organ", 0, 16, 1}, {"Velmora Bass", 0, 33, 1},
        {"Velmora Lead", 0, 80, 1}, {"Velmora Pad \xE9", 0, 88, 2}, {"Velmora Kit", 128, 0, 4},
    };
    const int count = static_cast<int>(sizeof expected / sizeof expected[0]);
    ASSERT_EQ(example->presetNum, count);
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_STREQ(example->presets[i].presetName, expected[i].name);
        EXPECT_EQ(example->presets[i].bank, expected[i].bank);
        EXPECT_EQ(example->presets[i].preset, expected[i].preset);
        EXPECT_EQ(example->presets[i].regionNum, expected[i].regionNum);
    }
    EXPECT_EQ(kiv_get_presetindex(example.get(), 128, 0), count - 1);

    const RunResult r = runCompiler(compilerDir(), scratch);
    ASSERT_EQ(r.status, 0) << r.err;
    // "Velmora Pad \xE9": the accented byte at index 12 is written as a negative char.
    EXPECT_NE(r.out.find("    .presetName= {0x56,0x65,0x6c,0x6d,0x6f,0x72,0x61,0x20,0x50,0x61,0x64,0x20,"
                         "0xffffffe9,0x0,0x0,0x0,\n0x0,0x0,0x0,0x0,},\n    .preset= 88,\n    .bank= 0,\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("    .preset= 0,\n    .bank= 128,\n    .regionNum= 4,\n  },\n};\n"), std::string::npos);
    EXPECT_NE(r.out.find(" .presetNum= 6,\n"), std::string::npos);
}

// The firmware build defines PROGMEM and includes the public header before the
// generated text. Pointer-from-integer and char-overflow warnings are expected:
// the sample address is a placeholder and bytes from 0x80 are written widened.
TEST_F(FontCompilerRun, OutputCompilesAsC99) {
    if (std::system("cc --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no C compiler";
    const RunResult r = runCompiler(compilerDir(), scratch);
    ASSERT_EQ(r.status, 0) << r.err;

    const fs::path source = scratch.path() / "font.c";
    std::ofstream(source) << "#define PROGMEM\n#include \"kiv/kiv.h\"\n" << r.out;
    const RunResult cc = run(scratch.path(),
                             "cc -std=c99 -Wall -Wno-error=int-conversion -c -I" + quote(KIV_SOURCE_DIR) + " " +
                                 quote(source.string()) + " -o " + quote((scratch.path() / "font.o").string()),
                             scratch);
    EXPECT_EQ(cc.status, 0) << cc.out << cc.err;
}

TEST_F(FontCompilerRun, FontThatCannotBeLoadedGivesMessageAndStatus1) {
    // From a directory without ../kiv/examples, and from one where the path
    // holds a RIFF file that is no SoundFont.
    const fs::path missing = scratch.path() / "nowhere";
    const fs::path wrong = scratch.path() / "wrong" / "font-compiler";
    fs::create_directories(missing);
    fs::create_directories(scratch.path() / "wrong" / "kiv" / "examples");
    fs::create_directories(wrong);
    std::ofstream(scratch.path() / "wrong" / "kiv" / "examples" / "velmora-subset.sf2", std::ios::binary)
        << std::string("RIFF\x04\x00\x00\x00WAVE", 12);

    for (const fs::path &cwd : {missing, wrong}) {
        SCOPED_TRACE(cwd.string());
        const RunResult r = runCompiler(cwd, scratch);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(std::string("\"") + kFontPathText + "\""), std::string::npos) << r.err;
    }
}

#if KIV_TEST_VORBIS
// An SF3 font at the fixed path: compiled when the library decodes SF3, else
// refused with the reason.
TEST_F(FontCompilerRun, Sf3FontCompilesOrIsRefusedWithTheReason) {
    sf2::Font font;
    std::vector<int16_t> tone(4000);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<int16_t>((i % 100) * 300 - 15000);
    font.addCompressedSample("tone", kivtest::encodeVorbis(tone, 22050), {100, 3900}, 22050);
    sf2::Instrument inst;
    inst.name = "tone";
    inst.zones.push_back({{sf2::Gen(sf2::sampleID, 0)}, {}});
    font.addPresetOver(inst, "Tone", 0, 0);
    const std::vector<uint8_t> bytes = sf2::write(font);
    const fs::path cwd = scratch.path() / "sf3" / "font-compiler";
    fs::create_directories(scratch.path() / "sf3" / "kiv" / "examples");
    fs::create_directories(cwd);
    std::ofstream(scratch.path() / "sf3" / "kiv" / "examples" / "velmora-subset.sf2", std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));

    const RunResult r = runCompiler(cwd, scratch);
#if KIV_TEST_WITH_SF3
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(".regionNum= 1,\n"), std::string::npos) << r.out;
#else
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("SF3 font (Ogg Vorbis samples), and this kiv was built without SF3 support"),
              std::string::npos)
        << r.err;
#endif
}
#endif

TEST_F(FontCompilerRun, OutputThatCannotBeWrittenGivesStatus1) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const RunResult r = runCompiler(compilerDir(), scratch, "/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot write"), std::string::npos) << r.err;
}

// ---- The printer on fonts built in memory ----------------------------------

TEST(FontCompilerPrint, FontWithoutPresetsPrintsEmptyTable) {
    sf2::Font f;
    f.addSample("s", {1, 2, 3});
    kivtest::FontPtr font = kivtest::load(f);
    ASSERT_NE(font, nullptr);
    kiv_set_output(font.get(), KIV_MONO, 20000, 0);
    EXPECT_EQ(maskAddress(printed(*font)), "kiv_preset g_presets[] = PROGMEM {\n};\n"
                                           "kiv theSoundFont PROGMEM = {\n"
                                           " .presets= g_presets,\n"
                                           " .fontSamples = <address>,\n"
                                           " .voices= 0,\n"
                                           " .channels= 0,\n"
                                           " .outputSamples= 0,\n"
                                           " .presetNum= 0,\n"
                                           " .voiceNum= 0,\n"
                                           " .maxVoiceNum= 0,\n"
                                           " .outputSampleSize= 0,\n"
                                           " .voicePlayIndex= 0,\n"
                                           " .outputmode= KIV_MONO,\n"
                                           " .outSampleRate= 20000,\n"
                                           " .globalGainDB= 0,\n"
                                           "};\n");
}

// Presets in file order: (0, 5) "First", (65535, 65535) with a 20-byte name
// starting 0x80, (0, 5) "Second", (128, 0) "Drums"; printed in sorted order.
TEST(FontCompilerPrint, PresetsPrintSortedWithFullNamesAndUnsignedNumbers) {
    sf2::Font f = sf2::simpleFont({100, 200, 300});
    f.presets.clear();
    auto add = [&f](const std::string &name, uint16_t bank, uint16_t preset, int zones) {
        sf2::Preset p;
        p.name = name;
        p.bank = bank;
        p.preset = preset;
        for (int i = 0; i < zones; ++i) p.zones.push_back({{sf2::Gen(sf2::instrument, 0)}, {}});
        f.presets.push_back(p);
    };
    const std::string longName = "\x80" "ABCDEFGHIJKLMNOPQRS"; // 20 bytes, none zero
    add("First", 0, 5, 1);
    add(longName, 65535, 65535, 2);
    add("Second", 0, 5, 1);
    add("Drums", 128, 0, 0);
    kivtest::FontPtr font = kivtest::load(f);
    ASSERT_NE(font, nullptr);
    kiv_set_output(font.get(), KIV_MONO, 20000, 0);

    auto padded = [](const std::string &name) { return name + std::string(20 - name.size(), '\0'); };
    const std::string loadedLong = longName.substr(0, 19) + std::string(1, '\0');
    const std::vector<PresetText> sorted = {
        {padded("First"), 5, 0, 1}, {padded("Second"), 5, 0, 1}, {padded("Drums"), 0, 128, 0},
        {loadedLong, 65535, 65535, 2}};
    const std::string text = printed(*font);
    EXPECT_EQ(maskAddress(text), presetTable(sorted) + fontRecord(4, 0, 0, 0, 0));
    // The long name, written out by hand: 0x80 widened, the 20th byte forced to zero.
    EXPECT_NE(text.find("    .presetName= {0xffffff80,0x41,0x42,0x43,0x44,0x45,0x46,0x47,0x48,0x49,0x4a,0x4b,"
                        "0x4c,0x4d,0x4e,0x4f,\n0x50,0x51,0x52,0x0,},\n    .preset= 65535,\n    .bank= 65535,\n"),
              std::string::npos)
        << text;
}

// The byte list on its own: the line break after every sixteenth entry, and
// the stream left in decimal.
TEST(FontCompilerPrint, DumpCharsBreaksAfterEverySixteenthEntry) {
    struct Case {
        std::string bytes;
        const char *expected;
    };
    const Case cases[] = {
        {"", "{}"},
        {std::string("\x7f\x80\xff\x00", 4), "{0x7f,0xffffff80,0xffffffff,0x0,}"},
        {std::string(16, '\x01'), "{0x1,0x1,0x1,0x1,0x1,0x1,0x1,0x1,0x1,0x1,0x1,0x1,0x1,0x1,0x1,0x1,\n}"},
        {std::string(17, '\x10'),
         "{0x10,0x10,0x10,0x10,0x10,0x10,0x10,0x10,0x10,0x10,0x10,0x10,0x10,0x10,0x10,0x10,\n0x10,}"},
    };
    for (const Case &c : cases) {
        std::ostringstream out;
        dumpChars(out, c.bytes.data(), c.bytes.size());
        out << 255;
        EXPECT_EQ(out.str(), std::string(c.expected) + "255");
    }
}
