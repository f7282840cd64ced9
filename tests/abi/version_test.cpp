// The version resource as Windows shows it to users and installers.
#if defined(_WIN32)
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

namespace {

TEST(VersionResource, ReadsTheProductAndItsVersion) {
    wchar_t path[MAX_PATH];
    // The library is loaded only so that GetModuleFileNameW yields the full path of the file that
    // was actually found; the version resource is then read from that file on disk.
    HMODULE module = LoadLibraryW(TARVELO_LIBRARY_PATH);
    ASSERT_NE(module, nullptr);
    ASSERT_GT(GetModuleFileNameW(module, path, MAX_PATH), 0u);
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(path, &ignored);
    ASSERT_GT(size, 0u);
    std::vector<unsigned char> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(path, 0, size, info.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
    EXPECT_EQ(fixed->dwFileVersionMS, (1u << 16) | 1u);
    EXPECT_EQ(fixed->dwFileVersionLS, (0u << 16) | 26u);
    EXPECT_EQ(fixed->dwProductVersionMS, (1u << 16) | 1u);
    EXPECT_EQ(fixed->dwProductVersionLS, (0u << 16) | 26u);

    auto string_value = [&](const wchar_t* key) {
        wchar_t* value = nullptr;
        UINT n = 0;
        std::wstring query = std::wstring(L"\\StringFileInfo\\040904b0\\") + key;
        // A key that is not there gives an empty string, so the EXPECT_EQ below fails on a
        // readable value instead of reading through a null pointer.
        if (!VerQueryValueW(info.data(), query.c_str(), reinterpret_cast<void**>(&value), &n)) return std::wstring();
        return std::wstring(value);
    };
    EXPECT_EQ(string_value(L"ProductName"), L"Tarvelo Adapter");
    EXPECT_EQ(string_value(L"FileVersion"), L"1.1.0.26");
    EXPECT_EQ(string_value(L"ProductVersion"), L"1.1.0.26");
    FreeLibrary(module);
}

}  // namespace
#endif
