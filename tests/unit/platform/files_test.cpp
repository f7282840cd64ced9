// Folders and output files of the platform layer: what counts as a folder
// already there, and several writers of one file.
#include "platform/files.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/known_folders.h"
#include "support/log_test_support.h"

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

TEST(OutputFile, TwoWritersOfOneFileAtOnceBothSucceed) {
    log::test::TempDir dir;
    const std::string path = dir.file("TarveloKZL.exe");
    const std::string image(100000, 'k');
    OutputFile first;
    OutputFile second;
    const auto first_created = first.create(path, true);
    ASSERT_FALSE(first_created.has_value()) << first_created->display();
    const auto second_created = second.create(path, true);
    ASSERT_FALSE(second_created.has_value()) << second_created->display();
    for (OutputFile* file : {&first, &second}) {
        const auto failed = file->write_all(image.data(), image.size());
        EXPECT_FALSE(failed.has_value()) << failed->display();
    }
    first.close();
    second.close();
    EXPECT_EQ(log::test::slurp(path), image);
}

}  // namespace
}  // namespace tarvelo::platform
