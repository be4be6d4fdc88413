// Through the real program: a batch treats its inputs as the person's files,
// never as places to write, and says plainly what it did with each.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "media/process.hpp"
#include "support/fixtures.hpp"
#include "cli_run.hpp"

namespace movelira {
namespace {
namespace fs = std::filesystem;

using test::cli;

// Runs the command-line program on small batches and checks its exit status, JSON report, error
// text and the files it leaves on disk. The fixture makes two videos of different lengths in a
// temporary folder before each test, so an output can be matched to its source by duration. Tests
// that read the report rely on its entries following the order of the inputs. Folder listings are
// sorted before they are compared, because directory iteration has no fixed order.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class BatchInputs : public ::testing::Test {
protected:
    void SetUp() override {
        test::make_video(a, 1.0);
        test::make_video(b, 2.0);
    }
    // Declared before the two paths, since members are initialised in declaration order and both
    // paths are built from it.
    test::TempDir dir{"batch"};
    fs::path a = dir / "a.mp4";
    fs::path b = dir / "b.mp4";
};

TEST_F(BatchInputs, AnOutputNameThatIsAnInputOfTheBatchGetsTheNextFreeName) {
    // The second input sits exactly where the first one's output would go.
    fs::create_directories(dir / "out");
    const fs::path second = dir / "out" / "a_processado.mp4";
    fs::copy_file(b, second);
    // Taken before the run, so that any change to the input's bytes shows up afterwards.
    const std::string before = test::read_file(second);
    const auto r = cli({a.string(), second.string(), "-o", (dir / "out").string() + "/", "--no-silence", "--eq",
                        "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::read_file(second), before) << "an input of the batch was written over";
    const auto json = nlohmann::json::parse(r.out);
    ASSERT_EQ(json.size(), 2u);
    const fs::path first_out = json[0]["output"].get<std::string>();
    const fs::path second_out = json[1]["output"].get<std::string>();
    EXPECT_NE(first_out, second);
    EXPECT_NE(second_out, second);
    // The lengths prove which input each output came from: 1 s for the first, 2 s for the copy of
    // the other video.
    EXPECT_NEAR(test::media_duration(first_out), 1.0, 0.1);
    EXPECT_NEAR(test::media_duration(second_out), 2.0, 0.1);
}

TEST_F(BatchInputs, AnInputNamedTwiceIsDoneOnceWithAWarning) {
    const fs::path out = dir / "out";
    // Three of the four arguments lead to the same file, one spelled with an extra "." folder, so
    // comparing the argument strings alone would miss it. Two results remain.
    const auto r = cli({a.string(), (dir / "." / "a.mp4").string(), b.string(), a.string(), "-o", out.string() + "/",
                        "--no-silence", "--no-eq", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("mais de uma vez"), std::string::npos) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out).size(), 2u);
    EXPECT_EQ(names_in(out), (std::vector<std::string>{"a_processado.mp4", "b_processado.mp4"}));
}

TEST_F(BatchInputs, AFolderAsInputSaysSoAndAFailedInputHasNoOutput) {
    fs::create_directories(dir / "pasta");
    const auto r = cli({(dir / "pasta").string(), a.string(), "-o", (dir / "out").string() + "/", "--no-silence",
                        "--no-eq", "--json"});
    // One failed input makes the whole run exit with 1, yet the input after it is still processed.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("é uma pasta"), std::string::npos) << r.err;
    const auto json = nlohmann::json::parse(r.out);
    ASSERT_EQ(json.size(), 2u);
    EXPECT_TRUE(json[0]["output"].is_null()) << json[0];
    EXPECT_EQ(json[0]["status"], "erro");
    EXPECT_EQ(json[1]["status"], "ok");
    EXPECT_TRUE(fs::exists(json[1]["output"].get<std::string>()));
}

TEST_F(BatchInputs, AnOutputFolderThatIsAFileIsAUsageError) {
    // "-o a.mp4/" names a folder; a.mp4 is a file.
    const std::string as_folder = a.string() + "/";
    // One input, a batch and a dry run must all be refused alike. The test never creates c.mp4, so
    // the bad output folder has to be reported as a usage error even when an input is absent.
    const std::vector<std::vector<std::string>> cases = {
        {b.string(), "-o", as_folder},
        {b.string(), (dir / "c.mp4").string(), "-o", as_folder},
        {b.string(), "-o", as_folder, "--dry-run"},
    };
    for (const auto& args : cases) {
        const auto r = cli(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("arquivo"), std::string::npos) << r.err;
    }
}

TEST_F(BatchInputs, ABatchDryRunPrintsOnlyJsonAndMakesNoFolder) {
    const fs::path out = dir / "nova" / "pasta";
    const auto r = cli({a.string(), b.string(), "-o", out.string() + "/", "--dry-run"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto json = nlohmann::json::parse(r.out);  // nothing else on standard output
    ASSERT_EQ(json.size(), 2u);
    EXPECT_EQ(json[0]["output"], (out / "a_processado.mp4").string());
    // Looks at the parent, so a folder path created only in part would fail too.
    EXPECT_FALSE(fs::exists(dir / "nova"));
}

}  // namespace
}  // namespace movelira
