// Child processes on Windows: a bare name is the system's own program, not one planted in the
// current folder, and a child inherits its standard streams and no other handle of ours.
#include <gtest/gtest.h>

#ifndef _WIN32
TEST(ProcessWindows, WindowsOnly) { GTEST_SKIP() << "tests the Windows form of child processes"; }
#else
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/strings.h"
#include "platform/process.h"
#include "platform/wide.h"
#include "support/temp_tree.h"

namespace grimtally {
namespace {

constexpr char kHandleVariable[] = "GRIMTALLY_CHECK_HANDLE";

constexpr char kPlantedVariable[] = "GRIMTALLY_PLANTED_CHECK";

// Windows looks for a bare name beside the running program and in the current folder before the
// system folder: a cmd.exe put there must never run for "cmd". The planted one is a copy of this
// test program, which (through GTEST_FILTER) only says that it ran; a copy of this program beside
// it asks for "cmd". (Wine would run its own cmd for a planted copy of one of its programs.)
TEST(ProcessWindows, BareNamesAreTheSystemsPrograms) {
  testing::TempTree t;
  const std::wstring self = widen(executablePath().value());
  ASSERT_TRUE(CopyFileW(self.c_str(), widen(t.path("cmd.exe")).c_str(), TRUE));
  const std::string copy = t.path("unit_platform_copy.exe");
  ASSERT_TRUE(CopyFileW(self.c_str(), widen(copy).c_str(), TRUE));
  SetEnvironmentVariableW(widen(kPlantedVariable).c_str(), L"1");
  SetEnvironmentVariableW(L"GTEST_FILTER", L"ProcessWindows.PlantedProgram");
  wchar_t was[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, was);
  ASSERT_TRUE(SetCurrentDirectoryW(widen(t.path("")).c_str()));
  auto r = runProcess({copy, "--gtest_filter=ProcessWindows.ChildSideOfThePlantedCheck"});
  SetCurrentDirectoryW(was);
  SetEnvironmentVariableW(L"GTEST_FILTER", nullptr);
  SetEnvironmentVariableW(widen(kPlantedVariable).c_str(), nullptr);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->exitCode, 0) << r->output;
  EXPECT_NE(r->output.find("cmd exit 7"), std::string::npos) << r->output;

  auto missing = runProcess({"grimtally-no-such-tool-x"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("grimtally-no-such-tool-x"), std::string::npos);
}

// Run by the test above, from the folder with the planted cmd.exe.
TEST(ProcessWindows, ChildSideOfThePlantedCheck) {
  if (!std::getenv(kPlantedVariable)) GTEST_SKIP() << "the child of BareNamesAreTheSystemsPrograms";
  auto r = runProcess({"cmd", "/c", "exit 7"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->exitCode, 7) << "the planted program ran: " << r->output;
  std::printf("cmd exit %d\n", r->exitCode);
}

// The planted cmd.exe: it runs only this test, and only says that it ran.
TEST(ProcessWindows, PlantedProgram) {
  if (!std::getenv(kPlantedVariable))
    GTEST_SKIP() << "the planted program of BareNamesAreTheSystemsPrograms";
  std::printf("the planted program ran\n");
}

// A file of ours left open in a long-lived child would stay locked after the service ends. The
// child looks at the handle value the parent had: inherited, it would name the same file.
TEST(ProcessWindows, ChildInheritsOnlyItsStandardHandles) {
  testing::TempTree t;
  const std::string path = t.write("held-by-the-parent.txt", "x");
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE inheritable = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, &sa,
                                   OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(inheritable, INVALID_HANDLE_VALUE);
  const std::string value = cat(reinterpret_cast<std::uintptr_t>(inheritable), "|", path);
  SetEnvironmentVariableW(widen(kHandleVariable).c_str(), widen(value).c_str());
  auto r = runProcess(
      {executablePath().value(), "--gtest_filter=ProcessWindows.ChildSideOfTheHandleCheck"});
  SetEnvironmentVariableW(widen(kHandleVariable).c_str(), nullptr);
  CloseHandle(inheritable);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->exitCode, 0) << r->output;
  EXPECT_NE(r->output.find("handle not inherited"), std::string::npos) << r->output;
}

// Run by the test above as its child; on its own it has nothing to check.
TEST(ProcessWindows, ChildSideOfTheHandleCheck) {
  const char* value = std::getenv(kHandleVariable);
  if (!value) GTEST_SKIP() << "the child of ChildInheritsOnlyItsStandardHandles";
  const std::string v = value;
  const auto h = reinterpret_cast<HANDLE>(std::strtoull(v.c_str(), nullptr, 10));
  const std::string parentFile = v.substr(v.find('|') + 1);
  BY_HANDLE_FILE_INFORMATION mine{}, theirs{};
  HANDLE same = CreateFileW(widen(parentFile).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(same, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(GetFileInformationByHandle(same, &theirs));
  CloseHandle(same);
  const bool inherited = GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &mine) &&
                         mine.nFileIndexLow == theirs.nFileIndexLow &&
                         mine.nFileIndexHigh == theirs.nFileIndexHigh &&
                         mine.dwVolumeSerialNumber == theirs.dwVolumeSerialNumber;
  EXPECT_FALSE(inherited) << "the parent's file handle reached the child";
  if (!inherited) std::printf("handle not inherited\n");
}

}  // namespace
}  // namespace grimtally
#endif
