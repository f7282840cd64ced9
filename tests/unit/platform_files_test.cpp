// Folders of the platform layer: what counts as a folder already there.
#include "platform/files.h"

#include <string>

#include <gtest/gtest.h>

#include "log_test_support.h"
#include "platform/known_folders.h"

namespace tarvelo::platform {
namespace {

TEST(CreateFolderAll, AFolderAlreadyThereIsSuccessWhateverTheSystemAnswers) {
    log::test::TempDir dir;
    // The root: Windows refuses to create C:\ with access denied, not with
    // "already exists".
#ifdef _WIN32
    const std::string root = "C:\\";
#else
    const std::string root = "/";
#endif
    for (const std::string& folder : {root, dir.str(), dir.str() + path_separator}) {
        const auto failed = create_folder_all(folder);
        EXPECT_FALSE(failed.has_value()) << folder << ": " << failed->display();
    }
}

TEST(CreateFolderAll, AFileInTheWayIsStillAnError) {
    log::test::TempDir dir;
    const std::string file = dir.file("a-file");
    log::test::spit(file, "x");
    for (const std::string& folder : {file, file + path_separator + "below"}) {
        EXPECT_TRUE(create_folder_all(folder).has_value()) << folder;
    }
    EXPECT_EQ(log::test::slurp(file), "x");
}

}  // namespace
}  // namespace tarvelo::platform
